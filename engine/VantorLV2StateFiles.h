#pragma once

/*  The files of an LV2 instance's state: the instance's private folder, and the state blob that
    carries the files the plug-in made along with the state's Turtle.

    A blob whose state holds no files of the plug-in's own is the Turtle text alone, as it always
    was. Otherwise it is an archive (all integers little-endian):

        magic       16 bytes: "\0VantorLV2State\n"
        version     u32, 1
        turtle      u32 length, then the Turtle text; paths to the plug-in's files are relative
                    to the folder the files are restored into
        count       u32, the number of entries
        each entry  u8 kind (1 file, 2 folder), u32 path length, the path (relative, '/'
                    between names), u64 length, the file's bytes (0 for a folder)

    A file keeps the name the plug-in gave it, relative to the folder it was made in (the
    save's own, the scratch folder, or the folder a state was restored into), so that names do
    not grow however often a state goes round. Files the plug-in only refers to are not in it:
    their absolute paths stay in the Turtle.
*/

#include <lv2/state/state.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace VantorLV2
{
    /** An instance's private folder: 0700, under $XDG_RUNTIME_DIR (or /tmp), with everything
        in it removed when this is destroyed. It holds what the plug-in makes while it runs
        (through makePath), what it writes while its state is saved, and each restored state's
        files, which stay for the instance's life since the plug-in may read them at any time.
        The folder is locked (flock) while it lives; making one removes the folders of this
        user that nobody holds any more (left by a process that crashed).
        Message thread, except makePath's entry, which any non-real-time thread may call. */
    class StateFolder
    {
    public:
        StateFolder();
        ~StateFolder();
        StateFolder (const StateFolder&) = delete;
        StateFolder& operator= (const StateFolder&) = delete;

        /** False when the folder could not be made (error() says why): the plug-in then gets
            no makePath and its state no files. */
        bool isValid() const noexcept { return ! root.empty(); }
        const std::string& error() const noexcept { return failure; }
        /** The folder, canonical, without a trailing slash. */
        const std::string& path() const noexcept { return root; }
        /** Where makePath puts what the plug-in makes outside a save. */
        std::string scratch() const { return root + "/scratch"; }

        /** A new empty folder inside, named after the prefix; empty with the reason in error on
            failure. */
        std::string makeSubfolder (const char* prefix, std::string& error);

        /** A makePath feature whose paths lie in a folder (created with any leading folders
            when a path is asked for). The folder string must outlive the feature. */
        static LV2_State_Make_Path makePathInto (const std::string& folder) noexcept;
        /** The freePath feature for what makePath and mapPath returned (malloc'd strings). */
        static LV2_State_Free_Path freePath() noexcept;

        static constexpr const char* folderPrefix = "vantor-lv2-state-";
        /** A folder nobody holds is taken for abandoned only when it is older than this. */
        static constexpr long abandonedAfterSeconds = 60;

    private:
        void removeAbandoned (const std::string& base);

        std::string root, failure;
        unsigned next = 0;
        int lock = -1;
    };

    /** The archive form of a state blob (see the notes at the top of this header). */
    namespace StateArchive
    {
        enum class Kind : uint8_t { file = 1, folder = 2 };

        struct Entry
        {
            Kind kind = Kind::file;
            std::string path;
            std::string_view bytes;  // within the blob (read) or within storage (collect)
        };

        constexpr size_t maxEntries = 4096;
        constexpr size_t maxPathBytes = 4096;
        constexpr size_t maxNameBytes = 255;
        constexpr uint64_t maxTotalBytes = uint64_t (512) << 20;

        /** True when the bytes start as an archive does (anything else is plain Turtle). */
        bool isArchive (const void* data, size_t size) noexcept;

        std::string write (const std::string& turtle, const std::vector<Entry>& entries);

        /** Reads and checks a whole archive: every path relative and inside, every length within
            the bytes and the limits. Entries point into data. False with the reason otherwise. */
        bool read (const void* data, size_t size, std::string& turtle, std::vector<Entry>& entries, std::string& error);

        /** The entries for files named in the blob and read from paths (a folder brings
            everything below it; links are left out), in name order, their bytes kept in
            storage. False with the reason past the limits. */
        bool collect (const std::vector<std::pair<std::string, std::string>>& namesAndPaths, std::vector<Entry>& entries,
                      std::deque<std::string>& storage, std::string& error);

        /** Writes entries into an empty folder, never through a link and never outside it.
            False with the reason on the first failure (what was written stays: the caller
            removes the folder). */
        bool extract (const std::vector<Entry>& entries, const std::string& folder, std::string& error);
    }

    /** Rewrites a state's Turtle, written by lilv with the private folder `root` as its base,
        so that each reference into the folder names its file relative to the folder below
        `root` that holds it (its name in the blob; see the notes above). Fills namesAndPaths
        with each such name and the file's path; other text stays as it was. False with the
        reason when the text does not parse. */
    bool relocateReferences (const std::string& turtle, const std::string& root, std::string& relocated,
                             std::vector<std::pair<std::string, std::string>>& namesAndPaths, std::string& error);

    /** The file URI of a path, as serd writes it. */
    std::string fileUri (const std::string& path);
    /** Removes a folder and everything in it; links are removed, never followed. */
    void removeFolder (const std::string& path);
}
