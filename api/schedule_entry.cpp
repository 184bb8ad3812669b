// The C API's schedule and figures: those of the calling thread's last
// KUVRA() call, built by calc/ from what the call kept in the thread's data
// module when the host first asks for them.
#include "calc/call_figures.h"
#include "calc/schedule.h"
#include "datamodule/data_module.h"
#include "include/kuvra.h"

extern "C" const kuvra_schedule* kuvra_last_schedule(void) {
    auto& data = kuvra::datamodule::this_thread();
    return &kuvra::calc::schedule_of(data.last_call, data.schedule);
}

extern "C" const kuvra_call* kuvra_last_call(void) {
    auto& data = kuvra::datamodule::this_thread();
    return &kuvra::calc::figures_of(data.last_call, data.figures);
}
