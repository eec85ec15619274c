#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace vantor::bench
{
    /** One figure of the report, beside its baseline from the same run. A figure that could not
        be measured is notMeasured; a difference of two figures may be negative. */
    struct Row
    {
        std::string figure;
        double value = 0;
        std::string unit;
        std::string baseline;
        double baselineValue = 0;
        std::string goal;

        double ratio() const { return std::isfinite (value) && baselineValue > 0 ? value / baselineValue : notMeasured; }

        static constexpr double notMeasured = std::numeric_limits<double>::quiet_NaN();
    };

    /* Quotes the text and doubles the quotes inside it, so commas and quotes survive parseCsvLine. */
    inline std::string csvField (const std::string& s)
    {
        std::string out = "\"";
        for (char c : s)
            out += c == '"' ? std::string ("\"\"") : std::string (1, c);
        return out + "\"";
    }

    /** Appends a row to the CSV that VANTOR_BENCH_CSV names (with a header when it is new). */
    inline void appendRow (const Row& r)
    {
        const char* path = std::getenv ("VANTOR_BENCH_CSV");
        if (path == nullptr)
            return;

        /* Tested before the stream below opens, because opening for append creates the file. */
        const bool fresh = ! std::ifstream (path).good();
        std::ofstream out (path, std::ios::app);
        if (fresh)
            out << "figure,value,unit,baseline,baseline_value,ratio,goal\n";
        out << csvField (r.figure) << ',' << r.value << ',' << csvField (r.unit) << ',' << csvField (r.baseline) << ','
            << r.baselineValue << ',' << r.ratio() << ',' << csvField (r.goal) << '\n';
    }

    inline std::string number (double v)
    {
        if (! std::isfinite (v))
            return "-";
        const auto size = std::abs (v);
        char text[32];
        std::snprintf (text, sizeof (text), size >= 100 ? "%.0f" : size >= 10 ? "%.1f" : size >= 1 ? "%.2f" : "%.3f", v);
        return text;
    }

    inline void printRows (const std::vector<Row>& rows)
    {
        std::printf ("%-62s %10s %-8s %-40s %10s %8s  %s\n", "figure", "value", "unit", "baseline", "baseline", "ratio", "goal");
        for (const auto& r : rows)
            std::printf ("%-62s %10s %-8s %-40s %10s %8s  %s\n", r.figure.c_str(), number (r.value).c_str(), r.unit.c_str(),
                         r.baseline.c_str(), number (r.baselineValue).c_str(), number (r.ratio()).c_str(), r.goal.c_str());
    }

    inline std::vector<std::string> parseCsvLine (const std::string& line)
    {
        std::vector<std::string> fields (1);
        bool quoted = false;
        for (size_t i = 0; i < line.size(); ++i)
        {
            const char c = line[i];
            /* The doubled quote has to be tested first, or its first half would close the field. */
            if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') { fields.back() += '"'; ++i; }
            else if (c == '"') quoted = ! quoted;
            else if (c == ',' && ! quoted) fields.emplace_back();
            else fields.back() += c;
        }
        return fields;
    }

    /** Prints the table from a CSV that appendRow wrote. */
    inline bool printTable (const std::string& path)
    {
        std::ifstream in (path);
        std::string line;
        if (! std::getline (in, line))
            return false;

        std::vector<Row> rows;
        while (std::getline (in, line))
        {
            const auto f = parseCsvLine (line);
            /* Shorter lines are skipped. The stored ratio, f[5], is left out since Row computes it
               again. */
            if (f.size() >= 7)
                rows.push_back ({ f[0], std::atof (f[1].c_str()), f[2], f[3], std::atof (f[4].c_str()), f[6] });
        }
        printRows (rows);
        return true;
    }
}
