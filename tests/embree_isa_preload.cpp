// Test-only preload library: pins Embree's kernels to the ISA named by KILN_TEST_EMBREE_ISA
// (sse4.2, avx, avx2, avx512) by adding "isa=..." to every device configuration. The module
// itself has no such setting; tests load this with LD_PRELOAD to show that the bytes of a
// render do not depend on the kernels Embree picks for the CPU.
#include <dlfcn.h>
#include <embree4/rtcore.h>

#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" RTCDevice rtcNewDevice(const char* config) {
    using NewDevice = RTCDevice (*)(const char*);
    // A program linked with Embree finds it next; an interpreter has it only in the local
    // scope of the extension that it loaded, which has loaded it by the time it calls here.
    static const auto real = [] {
        void* next = dlsym(RTLD_NEXT, "rtcNewDevice");
        if (next == nullptr) {
            if (void* embree = dlopen("libembree4.so.4", RTLD_NOW | RTLD_NOLOAD)) {
                next = dlsym(embree, "rtcNewDevice");
            }
        }
        return reinterpret_cast<NewDevice>(next);
    }();
    if (real == nullptr) {
        std::fprintf(stderr, "embree_isa_preload: no rtcNewDevice to forward to\n");
        std::abort();
    }
    const char* isa = std::getenv("KILN_TEST_EMBREE_ISA");
    if (isa == nullptr || *isa == '\0') {
        return real(config);
    }
    // Embree reads the options in order, so the pin goes last and wins.
    std::string pinned = config != nullptr && *config != '\0' ? std::string(config) + "," : "";
    pinned += "isa=";
    pinned += isa;
    return real(pinned.c_str());
}

namespace {

bool cpu_has(const std::string& isa) {
    __builtin_cpu_init();
    if (isa == "sse4.2") {
        return __builtin_cpu_supports("sse4.2");
    }
    if (isa == "avx") {
        return __builtin_cpu_supports("avx");
    }
    if (isa == "avx2") {
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    }
    if (isa == "avx512") {
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
               __builtin_cpu_supports("avx512cd") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vl");
    }
    return false;
}

// A pin the CPU cannot run ends the process before any test, with a line that ctest reads
// as a skip; an unknown name is an error.
__attribute__((constructor)) void check_pinned_isa() {
    const char* isa = std::getenv("KILN_TEST_EMBREE_ISA");
    if (isa == nullptr || *isa == '\0') {
        return;
    }
    std::string name(isa);
    if (name != "sse4.2" && name != "avx" && name != "avx2" && name != "avx512") {
        std::fprintf(stderr, "embree_isa_preload: unknown ISA '%s'\n", isa);
        std::_Exit(2);
    }
    if (!cpu_has(name)) {
        std::printf("embree_isa_preload: this CPU lacks the ISA %s\n", isa);
        std::fflush(stdout);
        std::_Exit(0);
    }
}

}  // namespace
