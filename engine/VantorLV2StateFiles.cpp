/*
 * Packs a plug-in's state, Turtle text plus the files it refers to, into one string of bytes and
 * unpacks it again. StateFolder owns a private temporary folder and hands out paths below a given
 * folder through LV2's make-path feature. For packing, relocateReferences shortens the references
 * in the Turtle and lists which file each one means, collect loads those files as entries, and
 * write joins text and entries. For unpacking, read checks the bytes and returns entries, which
 * extract writes below a folder. Entries only view their bytes, so the storage or the blob behind
 * them must outlive them. Failures come back as false or an empty string with a message.
 */
#include "VantorLV2StateFiles.h"

#include <serd/serd.h>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>

namespace
{
    // Exactly sixteen characters with no terminator, so sizeof (magic) is the length to write and
    // compare. No Turtle text starts with a NUL, which keeps the two forms of state apart.
    constexpr char magic[16] = { '\0', 'V', 'a', 'n', 't', 'o', 'r', 'L', 'V', '2', 'S', 't', 'a', 't', 'e', '\n' };
    // read refuses every other number, so a change to the layout that write produces needs a new
    // one.
    constexpr uint32_t version = 1;

    std::string errnoText (int e) { return std::strerror (e); }

    // stat follows links, so a link to a folder counts as a folder; a null or empty path does not.
    bool isDirectory (const char* path)
    {
        struct stat st {};
        return path != nullptr && *path != 0 && ::stat (path, &st) == 0 && S_ISDIR (st.st_mode);
    }

    /** Makes every folder of path from position `from` on (the part before exists). */
    void makeLeadingFolders (const std::string& path, size_t from)
    {
        // With path /r/x/y.wav and from 3, the only slash found is the one at 4, so /r/x is made
        // and y.wav is left to whoever writes it. A folder that is already there just makes mkdir
        // fail, which does no harm.
        for (auto slash = path.find ('/', from); slash != std::string::npos; slash = path.find ('/', slash + 1))
            if (slash > 0)
                ::mkdir (path.substr (0, slash).c_str(), 0700);
    }

    void putU32 (std::string& out, uint32_t v)
    {
        // Lowest byte first whatever the machine's own order is: 258 becomes 2, 1, 0, 0.
        for (int i = 0; i < 4; ++i)
            out.push_back ((char) ((v >> (8 * i)) & 0xff));
    }

    void putU64 (std::string& out, uint64_t v)
    {
        for (int i = 0; i < 8; ++i)
            out.push_back ((char) ((v >> (8 * i)) & 0xff));
    }

    /** Reads fields from the front of the bytes; every read checks what is left. */
    struct Reader
    {
        // Points into the caller's bytes and owns nothing.
        const unsigned char* at;
        size_t left;

        bool take (size_t n, const unsigned char*& where)
        {
            // Comparing with what is left, before at moves, means a huge n from the blob cannot
            // carry the pointer past the end. A refused read changes neither the reader nor where.
            if (n > left)
                return false;
            where = at;
            at += n;
            left -= n;
            return true;
        }

        bool u8 (uint8_t& v)
        {
            const unsigned char* p;
            if (! take (1, p))
                return false;
            v = p[0];
            return true;
        }

        bool u32 (uint32_t& v)
        {
            const unsigned char* p;
            if (! take (4, p))
                return false;
            v = 0;
            // The highest byte was written last, so it is shifted in first: 2, 1, 0, 0 gives 258
            // again.
            for (int i = 3; i >= 0; --i)
                v = (v << 8) | p[i];
            return true;
        }

        bool u64 (uint64_t& v)
        {
            const unsigned char* p;
            if (! take (8, p))
                return false;
            v = 0;
            for (int i = 7; i >= 0; --i)
                v = (v << 8) | p[i];
            return true;
        }
    };

    /** Why a path from a blob may not be written into a folder; empty when it may. */
    std::string pathProblem (const std::string& path)
    {
        if (path.empty())
            return "an entry has an empty path";
        if (path.size() > VantorLV2::StateArchive::maxPathBytes)
            return "an entry's path is longer than " + std::to_string (VantorLV2::StateArchive::maxPathBytes) + " bytes";
        if (path.find ('\0') != std::string::npos)
            return "the path \"" + path + "\" holds a NUL byte";
        if (path.front() == '/')
            return "the path \"" + path + "\" is absolute";

        size_t start = 0;
        // The test is <= so that a slash at the end is noticed: for "a/" the second round starts
        // at 2, equal to the size, and finds an empty name. For "a" the next start is 2, past the
        // size of 1, and the loop ends.
        while (start <= path.size())
        {
            auto end = path.find ('/', start);
            if (end == std::string::npos)
                end = path.size();
            const auto name = path.substr (start, end - start);

            if (name.empty())
                return "the path \"" + path + "\" has an empty name in it";
            // Refusing "." as well leaves each file a single spelling, which the search for
            // duplicates in read relies on: a/./b and a/b would pass as two paths.
            if (name == "." || name == "..")
                return "the path \"" + path + "\" leaves its folder";
            if (name.size() > VantorLV2::StateArchive::maxNameBytes)
                return "the path \"" + path + "\" has a name longer than " + std::to_string (VantorLV2::StateArchive::maxNameBytes) + " bytes";

            start = end + 1;
        }

        return {};
    }

    bool readWholeFile (const std::string& path, uint64_t size, std::string& out, std::string& error)
    {
        // O_NOFOLLOW makes the open fail if a link has taken the file's place since collectOne
        // looked at it.
        const int fd = ::open (path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
        {
            error = "cannot read " + path + ": " + errnoText (errno);
            return false;
        }

        // The size is the one lstat reported. A file that has grown since is cut off there, so the
        // caller's running total stays true; one that has shrunk ends in the error below.
        out.resize ((size_t) size);
        size_t done = 0;

        while (done < out.size())
        {
            const auto n = ::read (fd, out.data() + done, out.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            // Zero means the end of the file came before size bytes were read. errno is put into
            // the message before close can change it.
            if (n <= 0)
            {
                error = "cannot read " + path + ": " + (n < 0 ? errnoText (errno) : std::string ("it became shorter while it was read"));
                ::close (fd);
                return false;
            }
            done += (size_t) n;
        }

        ::close (fd);
        return true;
    }

    /** Adds the file or folder at `path` as `name`, and below a folder everything in it. */
    bool collectOne (const std::string& path, const std::string& name, std::vector<VantorLV2::StateArchive::Entry>& entries,
                     std::set<std::string>& named, std::deque<std::string>& storage, uint64_t& total, std::string& error)
    {
        using namespace VantorLV2::StateArchive;
        struct stat st {};

        if (::lstat (path.c_str(), &st) != 0 || ! (S_ISREG (st.st_mode) || S_ISDIR (st.st_mode)))
            return true;  // gone, or a link: lilv refers to a link's target by the target's own path

        // A file the state names both by itself and within a folder it names goes in once.
        if (! named.insert (name).second)
            return true;

        // Folders count here too, as they do in the entry count that read holds against the same
        // limit.
        if (entries.size() >= maxEntries)
        {
            error = "the plug-in's state holds more than " + std::to_string (maxEntries) + " files";
            return false;
        }
        if (name.size() > maxPathBytes)
        {
            error = "the plug-in's state names a path longer than " + std::to_string (maxPathBytes) + " bytes: " + name;
            return false;
        }

        if (S_ISREG (st.st_mode))
        {
            // Added up before the file is read, so a file that breaks the limit is never loaded
            // into memory. The total runs across all the names given to one collect call.
            total += (uint64_t) st.st_size;
            if (total > maxTotalBytes)
            {
                error = "the plug-in's files hold more than " + std::to_string (maxTotalBytes >> 20) + " MiB";
                return false;
            }

            // The entry only views this string. A deque leaves its existing elements where they
            // are when it grows at the end; a vector would move them, and the views of short
            // strings would then dangle.
            storage.emplace_back();
            if (! readWholeFile (path, (uint64_t) st.st_size, storage.back(), error))
                return false;
            entries.push_back ({ Kind::file, name, storage.back() });
            return true;
        }

        // The folder gets an entry of its own, so an empty one is restored too.
        entries.push_back ({ Kind::folder, name, {} });
        DIR* dir = ::opendir (path.c_str());

        if (dir == nullptr)
        {
            error = "cannot read the folder " + path + ": " + errnoText (errno);
            return false;
        }

        // The names are gathered and the folder closed before going deeper, so a deep tree does
        // not hold one open descriptor per level.
        std::vector<std::string> names;
        while (const auto* e = ::readdir (dir))
            if (std::strcmp (e->d_name, ".") != 0 && std::strcmp (e->d_name, "..") != 0)
                names.emplace_back (e->d_name);
        ::closedir (dir);

        for (const auto& child : names)
            if (! collectOne (path + "/" + child, name + "/" + child, entries, named, storage, total, error))
                return false;

        return true;
    }

    /** Percent escapes of a URI path decoded, as serd reads a file URI. */
    std::string decodedPath (const std::string& uriPath)
    {
        // serd wants a whole file URI and returns an absolute path, so a slash is put in front and
        // skipped again afterwards: a%20b is read as "/a b" and comes back as "a b". A text serd
        // cannot parse gives an empty string.
        const auto uri = "file:///" + uriPath;
        uint8_t* path = serd_file_uri_parse (reinterpret_cast<const uint8_t*> (uri.c_str()), nullptr);
        std::string result = path != nullptr ? reinterpret_cast<const char*> (path) + 1 : "";
        serd_free (path);
        return result;
    }

    /** Reads Turtle with serd and writes it again, references into the private folder renamed. */
    struct Relocation
    {
        // The folder on disk that relative references are resolved against.
        std::string root;
        SerdWriter* writer = nullptr;
        std::map<std::string, std::string> renamed;  // reference as written -> as it is to be written
        // Names already given out, so that two different references never share one.
        std::set<std::string> taken;
        // The caller's list, one pair for each distinct reference: the entry's name, then the path
        // of the file on disk.
        std::vector<std::pair<std::string, std::string>>* namesAndPaths = nullptr;
        std::string firstError;

        static bool hasScheme (const std::string& uri)
        {
            // A colon marks a scheme only before the first slash, question mark or hash: urn:x has
            // one, a/b:c has none.
            const auto colon = uri.find (':');
            return colon != std::string::npos && uri.find_first_of ("/?#") > colon;
        }

        /** What to write for a node of a statement: a reference into the private folder renamed. */
        SerdNode map (const SerdNode* node, std::string& storage)
        {
            // Literals, blank nodes and prefixed names pass through as they are. A renamed node
            // borrows its text from storage, which must therefore live until the node has been
            // written.
            if (node == nullptr || node->type != SERD_URI)
                return node != nullptr ? *node : SERD_NODE_NULL;

            const std::string written (reinterpret_cast<const char*> (node->buf), node->n_bytes);
            // What is left after this test is a relative reference that does not begin by climbing
            // out of root. The rfind from position 0 only asks whether the text starts with "../".
            if (written.empty() || hasScheme (written) || written.front() == '/' || written.rfind ("../", 0) == 0)
                return *node;

            // A reference met again gets the name it was given the first time and adds no second
            // pair to the list.
            auto found = renamed.find (written);
            if (found == renamed.end())
            {
                // Below its own folder (a save's, the scratch folder or a restored state's).
                const auto slash = written.find ('/');
                // The first folder is dropped: save-3/a.wav becomes a.wav. If save-4/a.wav
                // follows, a.wav is taken and the whole reference is kept; were that taken too, it
                // would become save-4/a.wav.2, then .3 and so on. A reference whose first slash is
                // its last character has nothing behind it and stays whole.
                auto name = slash != std::string::npos && slash + 1 < written.size() ? written.substr (slash + 1) : written;
                if (taken.count (name) != 0)
                    name = written;
                for (int n = 2; taken.count (name) != 0; ++n)
                    name = written + "." + std::to_string (n);

                taken.insert (name);
                // The Turtle keeps the percent escapes, while the archive and the disk use the
                // decoded name.
                auto entryName = decodedPath (name);
                while (entryName.size() > 1 && entryName.back() == '/')  // a folder named as one
                    entryName.pop_back();
                // The path comes from the reference as written, since the file still lies in the
                // folder that the new name leaves out.
                namesAndPaths->emplace_back (entryName, root + "/" + decodedPath (written));
                found = renamed.emplace (written, name).first;
            }

            storage = found->second;
            return serd_node_from_substring (SERD_URI, reinterpret_cast<const uint8_t*> (storage.c_str()), storage.size());
        }

        static SerdStatus prefix (void* self, const SerdNode* name, const SerdNode* uri)
        {
            return serd_writer_set_prefix (static_cast<Relocation*> (self)->writer, name, uri);
        }

        static SerdStatus statement (void* handle, SerdStatementFlags flags, const SerdNode* graph, const SerdNode* subject,
                                     const SerdNode* predicate, const SerdNode* object, const SerdNode* datatype, const SerdNode* lang)
        {
            auto& self = *static_cast<Relocation*> (handle);
            // One string each for subject and object, because both mapped nodes may borrow their
            // text until the write returns. The predicate names a property, not a file, and is
            // passed on unchanged.
            std::string s, o;
            const auto newSubject = self.map (subject, s);
            const auto newObject = self.map (object, o);
            return serd_writer_write_statement (self.writer, flags, graph, &newSubject, predicate, &newObject, datatype, lang);
        }

        static SerdStatus end (void* self, const SerdNode* node)
        {
            // Without this the writer would not close the bracket of a blank node written inline.
            return serd_writer_end_anon (static_cast<Relocation*> (self)->writer, node);
        }
    };

    /** Opens (making it when missing) the folder `name` inside the folder open as `parent`. */
    int openFolderIn (int parent, const std::string& name)
    {
        // The caller owns the descriptor returned; -1 means failure, with errno telling why. A
        // name that exists is accepted at this point, but the open below fails if it is a link or
        // an ordinary file.
        if (::mkdirat (parent, name.c_str(), 0700) != 0 && errno != EEXIST)
            return -1;
        return ::openat (parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
}

namespace VantorLV2
{
    // Tries the runtime folder first, then /tmp, and stops at the first one that works. If neither
    // does, root stays empty, failure holds both reasons, and makeSubfolder reports them.
    StateFolder::StateFolder()
    {
        const char* runtime = std::getenv ("XDG_RUNTIME_DIR");
        std::vector<std::string> bases;
        if (isDirectory (runtime))
            bases.emplace_back (runtime);
        bases.emplace_back ("/tmp");

        for (const auto& base : bases)
        {
            // Not const, because mkdtemp writes the name it chose over the six X characters.
            std::string pattern = base + "/" + folderPrefix + "XXXXXX";

            if (::mkdtemp (pattern.data()) == nullptr)  // 0700
            {
                failure += (failure.empty() ? "" : "; ") + ("cannot make a folder in " + base + ": " + errnoText (errno));
                continue;
            }

            // Held while the folder lives: a folder nobody holds belongs to a process that ended
            // without removing it (a crash), and the next one to start removes it.
            lock = ::open (pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // The kernel lets go of the lock when the process ends, however it ends, and that is
            // what removeAbandoned tests. O_CLOEXEC keeps a program started from here from holding
            // it on.
            if (lock >= 0)
                ::flock (lock, LOCK_EX | LOCK_NB);

            char* real = ::realpath (pattern.c_str(), nullptr);
            root = real != nullptr ? real : pattern;
            std::free (real);
            // A reason left by the first base no longer matters once the second has worked.
            failure.clear();
            removeAbandoned (base);
            return;
        }
    }

    StateFolder::~StateFolder()
    {
        // Removed while the lock is still held, so that another process's sweep does not start on
        // the same folder halfway through.
        if (! root.empty())
            removeFolder (root);
        if (lock >= 0)
            ::close (lock);
    }

    void StateFolder::removeAbandoned (const std::string& base)
    {
        DIR* dir = ::opendir (base.c_str());
        if (dir == nullptr)
            return;

        // Listed in full first, so that the folder is not changed while it is being read.
        std::vector<std::string> names;
        while (const auto* e = ::readdir (dir))
            if (std::strncmp (e->d_name, folderPrefix, std::strlen (folderPrefix)) == 0)
                names.emplace_back (e->d_name);
        ::closedir (dir);

        const auto now = ::time (nullptr);

        for (const auto& name : names)
        {
            const auto path = base + "/" + name;
            struct stat st {};

            // Ours, a real folder, and old enough that its maker has long taken hold of it.
            if (path == root || ::lstat (path.c_str(), &st) != 0 || ! S_ISDIR (st.st_mode) || st.st_uid != ::geteuid()
                || now - st.st_mtime < abandonedAfterSeconds)
                continue;

            const int fd = ::open (path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0)
                continue;
            // Getting the lock shows that no running process holds the folder. It is kept until
            // the removal is done, so two processes sweeping at once do not both work on it.
            if (::flock (fd, LOCK_EX | LOCK_NB) == 0)
                removeFolder (path);
            ::close (fd);
        }
    }

    std::string StateFolder::makeSubfolder (const char* prefix, std::string& error)
    {
        if (root.empty())
        {
            error = "there is no private folder: " + failure;
            return {};
        }

        // mkdir both tests and takes the name in one step. The counter goes on from call to call,
        // giving names such as save-1 and save-2 for the prefix save; a name that exists costs one
        // attempt, and any other error ends the search.
        for (int attempt = 0; attempt < 1000; ++attempt)
        {
            auto path = root + "/" + prefix + "-" + std::to_string (++next);

            if (::mkdir (path.c_str(), 0700) == 0)
                return path;
            if (errno != EEXIST)
            {
                error = "cannot make the folder " + path + ": " + errnoText (errno);
                return {};
            }
        }

        error = "cannot find a free name for a folder in " + root;
        return {};
    }

    LV2_State_Make_Path StateFolder::makePathInto (const std::string& folder) noexcept
    {
        // The feature keeps the address of the caller's string, not a copy, so that string must
        // stay in place for as long as the plug-in may call. The const_cast only fits it to the
        // void pointer; the callback just reads it.
        return { const_cast<std::string*> (&folder), [] (LV2_State_Make_Path_Handle handle, const char* path) -> char*
        {
            const auto& into = *static_cast<const std::string*> (handle);
            if (path == nullptr || into.empty())
                return nullptr;

            // Leading slashes are dropped, so /a/b.wav from the plug-in lands at a/b.wav below the
            // folder.
            while (*path == '/')
                ++path;

            ::mkdir (into.c_str(), 0700);
            const auto full = into + "/" + path;
            // Makes the folders above the file, not the file itself, which is the plug-in's to
            // write.
            makeLeadingFolders (full, into.size() + 1);
            return ::strdup (full.c_str());
        } };
    }

    LV2_State_Free_Path StateFolder::freePath() noexcept
    {
        // The counterpart of the strdup in makePathInto, so both sides use the same allocator; it
        // needs no handle.
        return { nullptr, [] (LV2_State_Free_Path_Handle, char* path) { std::free (path); } };
    }

    // Runs the text through a serd reader whose callbacks feed a writer, with Relocation::map
    // renaming nodes on the way. On false, relocated may hold only a part of the text and must not
    // be used.
    bool relocateReferences (const std::string& turtle, const std::string& root, std::string& relocated,
                             std::vector<std::pair<std::string, std::string>>& namesAndPaths, std::string& error)
    {
        namesAndPaths.clear();
        SerdChunk chunk { nullptr, 0 };
        SerdEnv* env = serd_env_new (nullptr);
        Relocation relocation;
        relocation.root = root;
        relocation.namesAndPaths = &namesAndPaths;
        // SERD_STYLE_RESOLVED is left out, so the writer keeps relative references relative. The
        // chunk grows as text arrives.
        relocation.writer = serd_writer_new (SERD_TURTLE, (SerdStyle) (SERD_STYLE_ABBREVIATED | SERD_STYLE_CURIED), env, nullptr,
                                             serd_chunk_sink, &chunk);
        auto* reader = serd_reader_new (SERD_TURTLE, &relocation, nullptr, nullptr, Relocation::prefix, Relocation::statement,
                                        Relocation::end);
        // Keeps the place of the first error only, since later ones often just follow from it.
        serd_reader_set_error_sink (reader, [] (void* handle, const SerdError* e) -> SerdStatus
        {
            auto& first = *static_cast<std::string*> (handle);
            if (first.empty())
                first = "line " + std::to_string (e->line) + ", column " + std::to_string (e->col);
            return SERD_SUCCESS;
        }, &relocation.firstError);

        const auto status = serd_reader_read_string (reader, reinterpret_cast<const uint8_t*> (turtle.c_str()));
        serd_reader_free (reader);
        // Finishing flushes what the writer still owes, so it comes before the chunk is closed.
        // The writer uses env, so env is freed after it.
        serd_writer_finish (relocation.writer);
        serd_writer_free (relocation.writer);
        serd_env_free (env);
        auto* text = serd_chunk_sink_finish (&chunk);
        relocated = text != nullptr ? reinterpret_cast<const char*> (text) : "";
        serd_free (text);

        // SERD_FAILURE is serd's code for a harmless stop, and real errors lie above it. An error
        // that reached the sink counts even when the final status looks good.
        if (status > SERD_FAILURE || ! relocation.firstError.empty())
        {
            error = "its Turtle does not read back: " + (relocation.firstError.empty() ? std::string ("status ") + std::to_string ((int) status)
                                                                                      : relocation.firstError);
            return false;
        }

        return true;
    }

    std::string fileUri (const std::string& path)
    {
        // The last argument asks for escaping, so a space in the path becomes %20. The text is
        // copied before the node that owns it is freed.
        auto node = serd_node_new_file_uri (reinterpret_cast<const uint8_t*> (path.c_str()), nullptr, nullptr, true);
        std::string result (reinterpret_cast<const char*> (node.buf), node.n_bytes);
        serd_node_free (&node);
        return result;
    }

    // Works from the bottom up, since a folder must be empty before remove can take it, and
    // removes links themselves rather than what they point to. The callback returns 0 whatever
    // happens, so one stubborn file does not stop the rest.
    void removeFolder (const std::string& path)
    {
        ::nftw (path.c_str(), [] (const char* p, const struct stat*, int, struct FTW*) { ::remove (p); return 0; },
                16, FTW_DEPTH | FTW_PHYS);
    }

    //==============================================================================
    namespace StateArchive
    {
        bool isArchive (const void* data, size_t size) noexcept
        {
            return data != nullptr && size >= sizeof (magic) && std::memcmp (data, magic, sizeof (magic)) == 0;
        }

        // The layout is magic, version, Turtle length and text, entry count, then for each entry
        // its kind, path length, path, byte length and bytes. Ten bytes of Turtle and one file
        // a.wav of 3 bytes make 16 + 4 + 4 + 10 + 4 = 38, plus 1 + 4 + 5 + 8 + 3 = 21, so 59. The
        // limits are enforced in collect and read, not here.
        std::string write (const std::string& turtle, const std::vector<Entry>& entries)
        {
            std::string out (magic, sizeof (magic));
            putU32 (out, version);
            putU32 (out, (uint32_t) turtle.size());
            out += turtle;
            putU32 (out, (uint32_t) entries.size());

            for (const auto& e : entries)
            {
                out.push_back ((char) e.kind);
                putU32 (out, (uint32_t) e.path.size());
                out += e.path;
                putU64 (out, e.bytes.size());
                out.append (e.bytes.data(), e.bytes.size());
            }

            return out;
        }

        // Takes the fields in the order write puts them and checks each before using it. After
        // false, turtle and entries may be partly filled, so only a true result makes them usable.
        // The entries view data, which must stay alive and unchanged as long as they do.
        bool read (const void* data, size_t size, std::string& turtle, std::vector<Entry>& entries, std::string& error)
        {
            entries.clear();

            if (! isArchive (data, size))
            {
                error = "it is not a state archive";
                return false;
            }

            // isArchive has made sure that size is at least that of magic, so the subtraction
            // cannot wrap.
            Reader r { static_cast<const unsigned char*> (data) + sizeof (magic), size - sizeof (magic) };
            const auto truncated = [&] (const std::string& what) { error = "it ends within " + what; return false; };
            uint32_t v = 0, length = 0, count = 0;
            const unsigned char* bytes = nullptr;

            if (! r.u32 (v))
                return truncated ("its header");
            if (v != version)
            {
                error = "its archive version " + std::to_string (v) + " is not known here";
                return false;
            }

            if (! r.u32 (length) || ! r.take (length, bytes))
                return truncated ("its Turtle text");
            turtle.assign (reinterpret_cast<const char*> (bytes), length);

            // Code that takes the text as a C string, as relocateReferences does, would silently
            // stop at a NUL.
            if (turtle.find ('\0') != std::string::npos)
            {
                error = "its Turtle text holds a NUL byte";
                return false;
            }

            if (! r.u32 (count))
                return truncated ("its file count");
            if (count > maxEntries)
            {
                error = "it holds " + std::to_string (count) + " files, more than the " + std::to_string (maxEntries) + " allowed";
                return false;
            }

            std::set<std::string> seen;
            uint64_t total = 0;

            for (uint32_t i = 0; i < count; ++i)
            {
                uint8_t kind = 0;
                uint64_t fileLength = 0;

                if (! r.u8 (kind) || ! r.u32 (length))
                    return truncated ("entry " + std::to_string (i + 1));
                // Checked as a number first, so that the cast below yields only kinds the rest of
                // the code knows.
                if (kind != (uint8_t) Kind::file && kind != (uint8_t) Kind::folder)
                {
                    error = "entry " + std::to_string (i + 1) + " is of an unknown kind " + std::to_string (kind);
                    return false;
                }
                if (length > maxPathBytes)
                {
                    error = "entry " + std::to_string (i + 1) + "'s path is longer than " + std::to_string (maxPathBytes) + " bytes";
                    return false;
                }
                if (! r.take (length, bytes))
                    return truncated ("entry " + std::to_string (i + 1) + "'s path");

                Entry e;
                e.kind = (Kind) kind;
                e.path.assign (reinterpret_cast<const char*> (bytes), length);

                if (auto problem = pathProblem (e.path); ! problem.empty())
                {
                    error = problem;
                    return false;
                }
                // extract creates files only where none exist, so a repeated file would fail
                // there, after others had been written.
                if (! seen.insert (e.path).second)
                {
                    error = "the path \"" + e.path + "\" appears twice";
                    return false;
                }

                if (! r.u64 (fileLength))
                    return truncated ("entry " + std::to_string (i + 1));
                if (e.kind == Kind::folder && fileLength != 0)
                {
                    error = "the folder \"" + e.path + "\" has bytes";
                    return false;
                }
                // The length is tested alone first: one near the top of 64 bits would wrap the sum
                // round to a small number. With both parts no larger than the limit, the addition
                // stays in range.
                if (fileLength > maxTotalBytes || (total += fileLength) > maxTotalBytes)
                {
                    error = "its files hold more than the " + std::to_string (maxTotalBytes >> 20) + " MiB allowed";
                    return false;
                }
                // Tested here so that the message can give both numbers; the take below then
                // cannot fail, which is why its result is not looked at.
                if (fileLength > r.left)
                {
                    error = "the file \"" + e.path + "\" is said to hold " + std::to_string (fileLength) + " bytes, but only "
                          + std::to_string (r.left) + " follow";
                    return false;
                }

                r.take ((size_t) fileLength, bytes);
                e.bytes = std::string_view (reinterpret_cast<const char*> (bytes), (size_t) fileLength);
                entries.push_back (std::move (e));
            }

            if (r.left != 0)
            {
                error = "it ends with " + std::to_string (r.left) + " bytes that belong to no file";
                return false;
            }

            return true;
        }

        bool collect (const std::vector<std::pair<std::string, std::string>>& namesAndPaths, std::vector<Entry>& entries,
                      std::deque<std::string>& storage, std::string& error)
        {
            entries.clear();
            uint64_t total = 0;
            std::set<std::string> named;

            for (const auto& [name, path] : namesAndPaths)
                if (! collectOne (path, name, entries, named, storage, total, error))
                    return false;

            // The order in which readdir lists files varies, so sorting gives the same files the
            // same order in the archive. It also puts a folder before its contents, as "a" sorts
            // before "a/b". Only the entries move, not the bytes they view.
            std::sort (entries.begin(), entries.end(), [] (const Entry& a, const Entry& b) { return a.path < b.path; });
            return true;
        }

        // Works with descriptors relative to the open folder rather than with whole paths. Entries
        // written before a failure stay on disk.
        bool extract (const std::vector<Entry>& entries, const std::string& folder, std::string& error)
        {
            const int root = ::open (folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (root < 0)
            {
                error = "cannot open the folder " + folder + ": " + errnoText (errno);
                return false;
            }

            // Takes the error number as an argument because the closes may change errno. dir is -1
            // when it is closed already, and root is closed just once even when dir is the same
            // descriptor.
            const auto fail = [&] (const std::string& what, int e, int dir)
            {
                error = what + ": " + errnoText (e);
                if (dir >= 0 && dir != root)
                    ::close (dir);
                ::close (root);
                return false;
            };

            for (const auto& e : entries)
            {
                // read has made this test on its own entries, but the function does not depend on
                // where its entries came from.
                if (auto problem = pathProblem (e.path); ! problem.empty())
                {
                    error = problem;
                    ::close (root);
                    return false;
                }

                // Folder by folder from the top, never following a link.
                int dir = root;
                // For a/b/c.wav the loop opens a, then b inside it, and leaves start at 4, so the
                // last name is c.wav.
                size_t start = 0;

                for (auto slash = e.path.find ('/'); slash != std::string::npos; slash = e.path.find ('/', start))
                {
                    const int next = openFolderIn (dir, e.path.substr (start, slash - start));
                    // Saved before the close of the parent folder can overwrite it.
                    const int why = errno;
                    if (dir != root)
                        ::close (dir);
                    if (next < 0)
                        return fail ("cannot make the folder of \"" + e.path + "\"", why, -1);
                    dir = next;
                    start = slash + 1;
                }

                const auto name = e.path.substr (start);

                if (e.kind == Kind::folder)
                {
                    // A folder that is there already is accepted, since an earlier entry inside it
                    // may have made it.
                    const int made = openFolderIn (dir, name);
                    const int why = errno;
                    if (made < 0)
                        return fail ("cannot make the folder \"" + e.path + "\"", why, dir);
                    ::close (made);
                }
                else
                {
                    // O_EXCL refuses a name that exists, link or file, so nothing is overwritten.
                    // Mode 0600 leaves the file to its owner alone.
                    const int fd = ::openat (dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
                    if (fd < 0)
                    {
                        const int why = errno;
                        return fail ("cannot write \"" + e.path + "\"", why, dir);
                    }

                    size_t done = 0;
                    // write may take fewer bytes than offered, so it is called until all are gone;
                    // an empty file skips the loop.
                    while (done < e.bytes.size())
                    {
                        const auto n = ::write (fd, e.bytes.data() + done, e.bytes.size() - done);
                        if (n < 0 && errno == EINTR)
                            continue;
                        if (n < 0)
                        {
                            const int why = errno;
                            ::close (fd);
                            return fail ("cannot write \"" + e.path + "\"", why, dir);
                        }
                        done += (size_t) n;
                    }

                    // Some file systems report a failed write only on close, so its result counts
                    // as well.
                    if (::close (fd) != 0)
                    {
                        const int why = errno;
                        return fail ("cannot write \"" + e.path + "\"", why, dir);
                    }
                }

                if (dir != root)
                    ::close (dir);
            }

            ::close (root);
            return true;
        }
    }
}
