#include <filesystem>
#include <system_error>

#include "commands.hpp"
#include "errors.hpp"
#include "output.hpp"
#include "store.hpp"

namespace kuvra::host {

int init_command(const InitArguments& arguments) {
    const std::filesystem::path file = arguments.file;
    std::error_code error;
    if (std::filesystem::exists(std::filesystem::symlink_status(file, error))) {
        try {
            store::open_existing(file, Connection::Access::inspect, store::default_wait);
        } catch (const DataError& refused) {
            throw DataError(std::string(refused.what()) + "; init leaves it as it is");
        }
        tell(file.string() + ": a kuvra database already; left as it is");
        return exit_ok;
    }
    store::create_file(file, {});
    tell("created the kuvra database " + file.string());
    return exit_ok;
}

}  // namespace kuvra::host
