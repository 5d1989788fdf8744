// An application with helpers of its own whose names are common (dtime, is_file, parse_int,
// strip_whitespace): it must compile against the public header and link against the runtime.
// Runs standalone: reports progress, names an error, reads its init data and finishes.
//   consumer_app OUTPUT_FILE
#include <korvi/korvi_api.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

double dtime() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

bool is_file(const char* path) {
    struct stat sb;
    return stat(path, &sb) == 0 && S_ISREG(sb.st_mode);
}

int parse_int(const char* text, int fallback) {
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    return end != text && *end == 0 ? static_cast<int>(v) : fallback;
}

void strip_whitespace(std::string& s) {
    while (!s.empty() && isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    size_t first = 0;
    while (first < s.size() && isspace(static_cast<unsigned char>(s[first]))) first++;
    s.erase(0, first);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: consumer_app OUTPUT_FILE\n");
        return 2;
    }
    double start = dtime();
    int retval = korvi_init();
    if (retval) {
        fprintf(stderr, "korvi_init failed: %s\n", korvierror(retval));
        return 1;
    }
    APP_INIT_DATA aid;
    korvi_get_init_data(aid);
    std::string word = "  counted  ";
    strip_whitespace(word);
    int steps = parse_int("3", 0);
    for (int i = 0; i < steps; i++) korvi_fraction_done((i + 1.0) / steps);

    FILE* out = fopen(argv[1], "w");
    if (!out) korvi_finish(ERR_FOPEN);
    fprintf(out, "%s %d, standalone %d, %s, %s\n", word.c_str(), steps, korvi_is_standalone(),
            korvierror(ERR_FOPEN), dtime() >= start ? "time runs" : "time runs back");
    fclose(out);
    korvi_finish(is_file(argv[1]) ? 0 : 1);
}
