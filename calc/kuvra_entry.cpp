// The exported entry point: the installment of the loan in the calling
// thread's loan record, on that thread's data module. Also the library's
// version, fixed when it was built.
#include "calc/run_sequence.h"
#include "hostdata/data_module.h"
#include "hostdata/settings.h"
#include "include/kuvra.h"

extern "C" void KUVRA(void) { kuvra::calc::calculate_installment(kuvra::hostdata::this_thread()); }

extern "C" const char* kuvra_libversion(void) { return KUVRA_VERSION; }
