// `kuvra cancel FILE|URI`: stops the run under way on the database. On a
// server the run is marked cancelled, every process of it stops claiming,
// saves the chunks it has in hand and leaves; on a file the run is told
// through the file it holds beside the database and saves no range but
// whole ones. Either way a later `kuvra run` completes the work.
#include <string>

#include "base/errors.hpp"
#include "base/output.hpp"
#include "base/text.hpp"
#include "cli/arguments.hpp"
#include "cli/commands.hpp"
#include "db/database.hpp"
#include "run/runs.hpp"

namespace kuvra::host {

int cancel_command(const CancelArguments& arguments) {
    const auto wait = wait_value(arguments.wait);
    const std::string& database = database_argument("FILE", arguments.database);
    const std::string label = database_label(database);
    const std::string waited = format_real(std::chrono::duration<double>(wait).count()) + " s";
    const auto cancelled = cancel_run(database, wait);
    if (cancelled.shared) {
        const auto& shared = *cancelled.shared;
        if (arguments.json) {
            print_json({{"database", label},
                        {"run", shared.run},
                        {"state", "cancelled"},
                        {"chunks", shared.chunks},
                        {"chunks_done", shared.chunks_done},
                        {"chunks_claimed", shared.claimed},
                        {"processes", shared.processes},
                        {"processes_left", shared.left},
                        {"stopped", cancelled.stopped}});
            return exit_ok;
        }
        std::string text = "cancelled run " + std::to_string(shared.run) + " of " + label + ": " +
                           std::to_string(shared.chunks_done) + " of " + counted(shared.chunks, "chunk", "chunks") +
                           " done; ";
        if (!cancelled.stopped) {
            text += counted(shared.claimed, "chunk", "chunks") + " still held after " + waited +
                    " (claimed by a process not heard from; none claims another)";
        } else if (shared.left == shared.processes) {
            text += "every process stopped";
        } else {
            text += std::to_string(shared.left) + " of " + counted(shared.processes, "process", "processes") +
                    " stopped, the others were not heard from";
        }
        print(text + "\n");
        return exit_ok;
    }
    if (arguments.json) {
        print_json({{"database", label}, {"run", cancelled.file_run}, {"state", "cancelled"}, {"stopped", cancelled.stopped}});
        return exit_ok;
    }
    print("cancelled the run under way on " + label + " (" + cancelled.file_run + "): " +
          (cancelled.stopped ? "it has stopped" : "it had not stopped after " + waited + "; it saves no range but whole ones") +
          "\n");
    return exit_ok;
}

}  // namespace kuvra::host
