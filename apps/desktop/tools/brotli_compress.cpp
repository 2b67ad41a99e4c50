// Build tool: compresses every file under a folder with Brotli into a second folder, keeping
// the relative paths, and lists "<path> <raw size>" per file in a manifest. The agent embeds
// the result and decompresses a file when the window asks for it.

#include <brotli/encode.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::cerr << "usage: brotli_compress <input folder> <output folder> <manifest>\n";
        return 2;
    }
    fs::path input = argv[1];
    fs::path output = argv[2];
    std::error_code ec;
    fs::remove_all(output, ec);
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(input))
        if (entry.is_regular_file())
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());

    std::ofstream manifest(argv[3], std::ios::trunc);
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string packed(BrotliEncoderMaxCompressedSize(raw.size()) + 64, '\0');
        std::size_t packed_size = packed.size();
        if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, raw.size(),
                reinterpret_cast<const uint8_t*>(raw.data()), &packed_size, reinterpret_cast<uint8_t*>(packed.data()))) {
            std::cerr << "brotli_compress: could not compress " << file << '\n';
            return 1;
        }
        auto relative = fs::relative(file, input);
        auto target = output / relative;
        fs::create_directories(target.parent_path());
        std::ofstream(target, std::ios::binary).write(packed.data(), std::streamsize(packed_size));
        manifest << relative.generic_string() << ' ' << raw.size() << '\n';
    }
    return manifest ? 0 : 1;
}
