// The C API's calculation: KUVRA() runs the run sequence of calc/ on the
// calling thread's data module (datamodule/), for the loan in that thread's
// loan record. Also the library's version, fixed when it was built.
#include "calc/run_sequence.h"
#include "datamodule/data_module.h"
#include "datamodule/settings.h"
#include "include/kuvra.h"

extern "C" void KUVRA(void) {
    auto& data = kuvra::datamodule::this_thread();
    using kuvra::calc::Trace;
    kuvra::calc::calculate_installment(data, data.trace_forced() ? Trace::Forced : Trace::AsSet);
}

extern "C" const char* kuvra_libversion(void) { return KUVRA_VERSION; }
