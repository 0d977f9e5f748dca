// Placeholder of the decoders: no loopback decoder can be created yet.
#include "cvtools/corvel_dec.h"

#include "cvtools/stub_log.h"

int decoder_create_loopback(FileOptions* o, const char* arg, cv::Scheduler* sch) {
    (void)o;
    (void)arg;
    (void)sch;
    return cv_not_built("The loopback decoder (decoder_create_loopback)");
}

void decoder_free(Decoder** pdec) {
    if (pdec)
        *pdec = nullptr;
}
