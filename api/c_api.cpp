// The C API's binding, record buffers, views and forced trace: each function
// acts on the calling thread's instance of the data module (datamodule/).
#include "datamodule/data_module.h"
#include "include/kuvra.h"

using kuvra::datamodule::this_thread;

extern "C" {

int kuvra_open(const char* database, const char* trace_file) {
    return this_thread().bind(database, trace_file) ? 0 : 1;
}

int kuvra_open_rows(const kuvra_rows* rows, const char* trace_file) {
    return this_thread().bind_rows(rows, trace_file) ? 0 : 1;
}

void kuvra_close(void) { this_thread().release(); }

const char* kuvra_error(void) { return this_thread().error.text.c_str(); }

int kuvra_error_kind(void) { return this_thread().error.kind; }

unsigned char* kuvra_record(int file) {
    auto& data = this_thread();
    switch (file) {
        case KUVRA_MSP: return data.MSP.data();
        case KUVRA_CMP: return data.CMP.data();
        case KUVRA_LIB: return data.LIB.data();
        case KUVRA_RRU: return data.RRU.data();
        default: return nullptr;
    }
}

size_t kuvra_record_size(int file) {
    switch (file) {
        case KUVRA_MSP: return KUVRA_MSP_SIZE;
        case KUVRA_CMP: return KUVRA_CMP_SIZE;
        case KUVRA_LIB: return KUVRA_LIB_SIZE;
        case KUVRA_RRU: return KUVRA_RRU_SIZE;
        default: return 0;
    }
}

int kuvra_begin(void) { return this_thread().begin_view() ? 0 : 1; }

void kuvra_end(void) { this_thread().end_view(); }

int kuvra_force_trace(int on) { return this_thread().force_trace(on != 0) ? 0 : 1; }

}  // extern "C"
