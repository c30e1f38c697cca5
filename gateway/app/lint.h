// The configuration's mistakes, named: every option the daemon would read wrongly, pass
// over or refuse, as one line each with where it is and what it takes. Used by --check
// (printed) and by the daemon at start (logged), so both say the same.
#pragma once

#include <string>
#include <vector>

enum class finding_effect {
    note,   // nothing is skipped, but something is read otherwise than written
    skips,  // a tag, an alarm tag or a PLC is not used
    stops,  // nothing would start or reach the cloud (a package or a TLS file unusable)
};

struct config_finding {
    finding_effect effect = finding_effect::note;
    std::string text;  // "<file> <section>.<option>: <problem> (allowed: ...)"
    std::string plc;   // the PLC's name when the PLC would start but never poll
};

struct lint_paths {
    std::string confdir = "/etc/config";
    std::string ca_file;  // empty: the cloud link's own path
    std::string cert_file;
    std::string key_file;
};

// Reads the four packages on a context of its own (the loader's is left alone).
// `loaded`, when given, tells whether all four packages parsed (the loader would go on).
std::vector<config_finding> lint_configuration(const lint_paths& paths, bool* loaded = nullptr);

// Edit distance (insertions, deletions, substitutions), for "did you mean".
int edit_distance(const std::string& a, const std::string& b);
// The candidates close to `word` (a typo, or a prefix of a longer word): the nearest ones,
// none when nothing is close.
std::vector<std::string> near_misses(const std::string& word,
                                     const std::vector<std::string>& candidates);
