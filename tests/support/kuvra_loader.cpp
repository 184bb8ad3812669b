#include "kuvra_loader.h"

#include <dlfcn.h>

namespace kuvra_test {
namespace {

struct LoadedLibrary {
    KuvraApi api;
    bool complete = false;
    std::string failure;
};

template <typename Function>
bool look_up(void* handle, const char* name, Function& slot, std::string& failure) {
    dlerror();
    void* address = dlsym(handle, name);
    if (address == nullptr) {
        const char* reason = dlerror();
        failure += std::string("missing symbol ") + name + ": " + (reason ? reason : "null address") + "\n";
        return false;
    }
    slot = reinterpret_cast<Function>(address);
    return true;
}

LoadedLibrary load() {
    LoadedLibrary loaded;
    void* handle = dlopen(KUVRA_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = dlerror();
        loaded.failure = std::string("dlopen(" KUVRA_LIBRARY_PATH ") failed: ") + (reason ? reason : "");
        return loaded;
    }
    // Every symbol is looked up, so that one report lists all that are missing.
    bool all = true;
    all &= look_up(handle, "KUVRA", loaded.api.calculate, loaded.failure);
    all &= look_up(handle, "kuvra_open", loaded.api.open, loaded.failure);
    all &= look_up(handle, "kuvra_close", loaded.api.close, loaded.failure);
    all &= look_up(handle, "kuvra_error", loaded.api.error, loaded.failure);
    all &= look_up(handle, "kuvra_error_kind", loaded.api.error_kind, loaded.failure);
    all &= look_up(handle, "kuvra_record", loaded.api.record, loaded.failure);
    all &= look_up(handle, "kuvra_record_size", loaded.api.record_size, loaded.failure);
    all &= look_up(handle, "kuvra_begin", loaded.api.begin, loaded.failure);
    all &= look_up(handle, "kuvra_end", loaded.api.end, loaded.failure);
    all &= look_up(handle, "kuvra_last_schedule", loaded.api.last_schedule, loaded.failure);
    all &= look_up(handle, "kuvra_last_call", loaded.api.last_call, loaded.failure);
    all &= look_up(handle, "kuvra_open_rows", loaded.api.open_rows, loaded.failure);
    all &= look_up(handle, "kuvra_force_trace", loaded.api.force_trace, loaded.failure);
    loaded.complete = all;
    return loaded;
}

const LoadedLibrary& library() {
    static const LoadedLibrary loaded = load();
    return loaded;
}

}  // namespace

const KuvraApi* kuvra_api() { return library().complete ? &library().api : nullptr; }

const std::string& load_failure() { return library().failure; }

}  // namespace kuvra_test
