/*  ELF headers read with plain file reads (never mapped), so that checking a damaged file is
    itself safe. Both ELF classes are understood; a byte order other than the machine's is left
    to the loader, which refuses such a file without mapping it.
*/

#include "VantorBinaryCheck.h"

#include <dlfcn.h>
#include <elf.h>
#include <sys/utsname.h>

#include <cstring>

namespace
{
    /** Reads exactly n bytes at offset, or fails. */
    bool readAt (juce::FileInputStream& in, juce::int64 offset, void* dest, size_t n)
    {
        return in.setPosition (offset) && in.read (dest, (int) n) == (int) n;
    }

    template <typename Ehdr, typename Phdr>
    bool headersFitTheFile (juce::FileInputStream& in, juce::uint64 size)
    {
        Ehdr header;

        if (size < sizeof (Ehdr) || ! readAt (in, 0, &header, sizeof (header)))
            return false;

        const auto tableEnd = [] (juce::uint64 offset, juce::uint64 count, juce::uint64 entry)
        {
            return offset + count * entry;
        };

        if (header.e_phnum > 0)
        {
            if (header.e_phentsize < sizeof (Phdr) || tableEnd (header.e_phoff, header.e_phnum, header.e_phentsize) > size)
                return false;

            for (int i = 0; i < header.e_phnum; ++i)
            {
                Phdr segment;

                if (! readAt (in, (juce::int64) (header.e_phoff + (juce::uint64) i * header.e_phentsize), &segment, sizeof (segment)))
                    return false;

                if ((juce::uint64) segment.p_offset + segment.p_filesz > size)
                    return false;
            }
        }

        // Section headers sit at the very end of a linked file: a cut there is a cut all the same.
        if (header.e_shoff != 0 && tableEnd (header.e_shoff, header.e_shnum, header.e_shentsize) > size)
            return false;

        return true;
    }
}

namespace VantorBinaryCheck
{
    juce::String checkBeforeLoading (const juce::File& binary)
    {
        const auto damaged = "truncated or damaged binary: " + binary.getFullPathName();
        juce::FileInputStream in (binary);

        if (! in.openedOk())
            return {}; // missing or unreadable: the loader says which

        const auto size = (juce::uint64) in.getTotalLength();
        unsigned char ident[EI_NIDENT] {};
        const auto got = in.read (ident, EI_NIDENT);

        if (got < SELFMAG || std::memcmp (ident, ELFMAG, SELFMAG) != 0)
            return {}; // not ELF: dlopen refuses it without mapping anything

        if (got < EI_NIDENT)
            return damaged;

        constexpr unsigned char nativeOrder = juce::ByteOrder::isBigEndian() ? ELFDATA2MSB : ELFDATA2LSB;

        if (ident[EI_DATA] != nativeOrder)
            return {};

        bool fits = false;

        if (ident[EI_CLASS] == ELFCLASS64)
            fits = headersFitTheFile<Elf64_Ehdr, Elf64_Phdr> (in, size);
        else if (ident[EI_CLASS] == ELFCLASS32)
            fits = headersFitTheFile<Elf32_Ehdr, Elf32_Phdr> (in, size);
        else
            return {};

        return fits ? juce::String() : damaged;
    }

    juce::File vst3Binary (const juce::File& bundle)
    {
        // The VST3 format names the folder after the machine, as uname reports it.
        struct utsname machine;
        const juce::String arch = uname (&machine) == 0 ? juce::String (machine.machine) : juce::String();

        return bundle.getChildFile ("Contents").getChildFile (arch + "-linux")
                     .getChildFile (bundle.getFileNameWithoutExtension() + ".so");
    }

    juce::String whyNoVst3Plugin (const juce::String& path)
    {
        const juce::File bundle (path);

        if (! bundle.isDirectory())
            return "not a bundle directory";

        const auto binary = vst3Binary (bundle);

        if (! binary.existsAsFile())
            return "its binary is missing: " + binary.getFullPathName();

        // Already opened by the scan, so this only asks the loader why, or finds it loaded.
        if (auto* handle = dlopen (binary.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD))
        {
            const bool hasFactory = dlsym (handle, "GetPluginFactory") != nullptr;
            dlclose (handle);
            return hasFactory ? "its plug-in factory lists no audio effect or instrument"
                              : "its binary exports no GetPluginFactory: " + binary.getFullPathName();
        }

        if (auto* handle = dlopen (binary.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL))
        {
            dlclose (handle);
            return "its plug-in factory lists no audio effect or instrument";
        }

        const char* why = dlerror();
        return "its binary could not be opened: " + juce::String::fromUTF8 (why != nullptr ? why : binary.getFullPathName().toRawUTF8());
    }
}
