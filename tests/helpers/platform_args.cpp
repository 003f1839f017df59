// Child process that reports the arguments it was started with. Usage:
//   platform_args REPORT ARG...   writes each ARG followed by a 0 byte into REPORT
#include <string>

#include "support/test_support.h"

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    std::string out;
    for (int i = 2; i < argc; ++i) {
        out += argv[i];
        out += '\0';
    }
    wqtest::write_file(argv[1], out);
    return 0;
}
