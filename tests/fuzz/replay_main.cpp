// Runs a fuzz target once over each input file, without the fuzzing engine,
// so that a compiler without libFuzzer still builds every target and replays
// its seed corpus. Each argument is a file or a directory whose regular files
// (not its subdirectories) are read in name order; the exit status is 1 when
// one cannot be read, and a crash names the input that caused it.
#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

// The input being run, named by the crash handler; set before each call.
char g_current[4096] = "";

// Names the input that brought the process down, then dies of the same signal.
extern "C" void report_crash(int sig) {
    const char prefix[] = "replay: crashed on input ";
    if (write(STDERR_FILENO, prefix, sizeof prefix - 1) < 0 ||
        write(STDERR_FILENO, g_current, std::strlen(g_current)) < 0 ||
        write(STDERR_FILENO, "\n", 1) < 0) {
        // Nothing more can be said; the signal still ends the process below.
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

bool run_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
        return false;
    }
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An allocation of exactly the input's size, as the fuzzing engine makes,
    // so that a read past the end is caught by AddressSanitizer here too.
    std::unique_ptr<unsigned char[]> data(new unsigned char[std::max<std::size_t>(bytes.size(), 1)]);
    std::copy(bytes.begin(), bytes.end(), data.get());
    std::snprintf(g_current, sizeof g_current, "%s", path.c_str());
    LLVMFuzzerTestOneInput(data.get(), bytes.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) std::signal(sig, report_crash);
    std::size_t count = 0;
    bool ok = true;
    for (int i = 1; i < argc; ++i) {
        // Options such as -max_total_time are for the fuzzing engine, which this
        // build lacks; saying so beats reading them as missing files.
        if (argv[i][0] == '-') {
            std::fprintf(stderr, "replay: %s needs a libFuzzer build (clang); this one only replays files\n",
                         argv[i]);
            return 2;
        }
        const fs::path arg(argv[i]);
        std::error_code ec;
        if (fs::is_directory(arg, ec)) {
            std::vector<fs::path> files;
            for (const fs::directory_entry& entry : fs::directory_iterator(arg, ec)) {
                if (entry.is_regular_file()) files.push_back(entry.path());
            }
            if (ec) {
                std::fprintf(stderr, "replay: cannot list %s: %s\n", argv[i], ec.message().c_str());
                ok = false;
                continue;
            }
            std::sort(files.begin(), files.end());
            for (const fs::path& file : files) {
                if (run_file(file)) ++count;
                else ok = false;
            }
        } else if (run_file(arg)) {
            ++count;
        } else {
            ok = false;
        }
    }
    std::printf("replay: %zu inputs run\n", count);
    return ok ? 0 : 1;
}
