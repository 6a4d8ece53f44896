// The folder a disc benchmark makes its image in: a tree of files under a
// fresh temporary folder, turned into a disc image by xorriso. A benchmark
// cannot run without its image, so a failure ends the program.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/io/xorriso.h"

namespace kelvane::bench {

class BenchImageFolder {
public:
    // The folder is named after `name`, so a leftover one says whose it was.
    explicit BenchImageFolder(const std::string& name) {
        std::string pattern = (std::filesystem::temp_directory_path() / ("vesk-" + name + "-bench-XXXXXX")).string();
        if (mkdtemp(pattern.data()) == nullptr) {
            std::fprintf(stderr, "io_bench: mkdtemp failed\n");
            std::exit(1);
        }
        dir_ = pattern;
    }
    ~BenchImageFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    BenchImageFolder(const BenchImageFolder&) = delete;
    BenchImageFolder& operator=(const BenchImageFolder&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path tree() const { return dir_ / "tree"; }

    // A file of the tree, at a path relative to it; folders are made as needed.
    void write(const std::filesystem::path& relative, const char* data, size_t size) const {
        const std::filesystem::path path = tree() / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary).write(data, static_cast<std::streamsize>(size));
    }

    // The image of the tree, `file_name` in the folder, with mkisofs's
    // options besides the output and the tree.
    std::filesystem::path make_image(const std::string& file_name, std::vector<std::string> options) const {
        const std::filesystem::path image = dir_ / file_name;
        std::vector<std::string> args{"-as", "mkisofs", "-o", image.string()};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(tree().string());
        if (kelvane::test::run_xorriso(args) != 0) {
            std::fprintf(stderr, "io_bench: xorriso failed\n");
            std::exit(1);
        }
        return image;
    }

private:
    std::filesystem::path dir_;
};

}  // namespace kelvane::bench
