#pragma once

// The files test plug-in (tests/plugins/files): a state for it in plain Turtle, as every LV2
// state blob was before blobs carried files, and the receipt it writes when it restores.

#include <fstream>
#include <map>
#include <string>

namespace vantor::test
{
    const std::string filesLv2 = VANTOR_TEST_FILES_LV2;

    /** The plug-in's seed (what its made file is drawn from), the file it refers to (an
        absolute path of plain characters) and its gain (0 to 2). */
    inline std::string filesStateTurtle (int seed, const std::string& reference, float gain = 1.0f)
    {
        return "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
               "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
               "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n"
               "<urn:vantor:state> a pset:Preset ;\n"
               "    lv2:appliesTo <http://vantor.test/plugins/files> ;\n"
               "    lv2:port [ lv2:symbol \"gain\" ; pset:value " + std::to_string (gain) + " ] ;\n"
               "    state:state [\n"
               "        <http://vantor.test/plugins/files#seed> " + std::to_string (seed) + " ;\n"
               "        <http://vantor.test/plugins/files#reference> <file://" + reference + ">\n"
               "    ] .\n";
    }

    /** What the plug-in found at its last restore ("made", "made-path", "early", "early-path",
        "reference", "referenced"), from receipt.txt in the folder of the file it refers to;
        empty when it wrote none. */
    inline std::map<std::string, std::string> filesReceipt (const std::string& folder)
    {
        std::map<std::string, std::string> result;
        std::ifstream in (folder + "/receipt.txt");

        for (std::string line; std::getline (in, line);)
            if (const auto space = line.find (' '); space != std::string::npos)
                result[line.substr (0, space)] = line.substr (space + 1);

        return result;
    }
}
