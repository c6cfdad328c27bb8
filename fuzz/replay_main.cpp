// Runs a fuzz target's entry point over saved inputs, without the fuzzer
// runtime: each argument is a file or a folder of files. Any broken
// invariant aborts inside the target; a clean pass prints how many inputs
// ran.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace {

bool is_folder(const std::string &path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::vector<std::string> files_in(const std::string &folder)
{
    std::vector<std::string> paths;
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return paths;
    }
    while (const dirent *entry = readdir(dir)) {
        std::string path = folder + "/" + entry->d_name;
        if (entry->d_name[0] != '.' && !is_folder(path)) {
            paths.push_back(path);
        }
    }
    closedir(dir);
    std::sort(paths.begin(), paths.end());
    return paths;
}

bool replay_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    std::size_t replayed = 0;
    for (int i = 1; i < argc; ++i) {
        std::vector<std::string> paths = is_folder(argv[i]) ? files_in(argv[i]) : std::vector<std::string>{argv[i]};
        if (paths.empty()) {
            std::fprintf(stderr, "no inputs in %s\n", argv[i]);
            return 1;
        }
        for (const std::string &path : paths) {
            if (!replay_file(path)) {
                return 1;
            }
            ++replayed;
        }
    }
    std::printf("%zu inputs replayed\n", replayed);
    return 0;
}
