// What bringing a kuvra database to a version of its tables did, and the
// words for it, the same on both engines. The versions and their steps are
// each engine's own (db/sqlite/schema_steps.hpp, db/pg/schema_steps.hpp).
#pragma once

#include <string>
#include <vector>

namespace kuvra::host {

struct SchemaUpgrade {
    int from = 0;  // the version the database had recorded (0: none)
    int to = 0;    // the version it has recorded now
    std::vector<std::string> added;  // what each step that changed a table added ("the history of changes")
};

// The steps of `steps` (each with its version and what it adds) past
// `from` up to `version`, in order, each taken by `take`, which says
// whether it changed a table; what those that did added.
template <class Steps, class Take>
std::vector<std::string> take_steps(const Steps& steps, int from, int version, Take take) {
    std::vector<std::string> added;
    for (const auto& step : steps) {
        if (step.version <= from || step.version > version) continue;
        if (take(step)) added.emplace_back(step.added);
    }
    return added;
}

// "left as it is", "added A, B and C", or, where no table changed but the
// version was recorded, "recorded as version N".
std::string upgrade_text(const SchemaUpgrade& upgrade);

// The one line that refuses a database whose tables a later kuvra made.
std::string newer_version_text(const std::string& label, int found, int known);

}  // namespace kuvra::host
