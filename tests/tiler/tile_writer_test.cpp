/*
 * Tests how tile file paths are formed and written: placeholder substitution in a path template,
 * the default used for a blank template, refusal of templates that climb out of the tiles folder,
 * and write_file_below. That function writes bytes at a relative path under a directory
 * descriptor. The writing tests run in a temporary folder and check several things: folders are
 * made as needed, a rewrite truncates, symbolic links are not followed, and a deleted base folder
 * is not made again. Failures report the system's error text.
 */
#include <gtest/gtest.h>

#include "cut_fixture.h"

#include <filesystem>
#include <fstream>

#include <fcntl.h>

#include "tiler/folder_fd.h"
#include "tiler/tile_writer.h"

namespace quorvelin {
namespace {

namespace fs = std::filesystem;

TEST(TileWriter, RelativePaths) {
    struct Case {
        const char* tmpl;
        int z;
        std::uint32_t x, y;
        const char* ext;
        const char* expected;
    };
    // Each occurrence of {z}, {x}, {y} and {ext} is replaced; anything else in braces, such as {q}
    // or upper-case {X}, stays as literal text.
    const Case cases[] = {
        {"{z}/{x}_{y}.{ext}", 16, 52836, 29093, "png", "16/52836_29093.png"},
        {"{z}/{x}/{y}.{ext}", 16, 105674, 58191, "png", "16/105674/58191.png"},
        {"{z}-{z}/{x}{x}_{y}.{ext}.{ext}", 3, 1, 2, "jpg", "3-3/11_2.jpg.jpg"},
        {"{q}/{z}/{X}_{y}.{ext}", 0, 0, 0, "webp", "{q}/0/{X}_0.webp"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tile_relative_path(c.tmpl, static_cast<std::uint8_t>(c.z), c.x, c.y, c.ext), c.expected) << c.tmpl;
    }
}

TEST(TileWriter, EffectiveTemplate) {
    // A template that is empty or only whitespace, including the ideographic space U+3000, becomes
    // the default; any other template comes back unchanged, surrounding spaces included.
    EXPECT_EQ(effective_path_template(""), "{z}/{x}_{y}.{ext}");
    EXPECT_EQ(effective_path_template("   "), "{z}/{x}_{y}.{ext}");
    EXPECT_EQ(effective_path_template("\u3000\t\n"), "{z}/{x}_{y}.{ext}");
    EXPECT_EQ(effective_path_template(" {z}/{x}/{y}.{ext} "), " {z}/{x}/{y}.{ext} ");
}

TEST(TileWriter, TemplatesThatLeaveTheTilesFolderAreRefused) {
    // Only a component that is exactly .. or a leading slash refuses the template; ..a, ... and
    // ..{z} are ordinary names.
    const std::pair<const char*, bool> cases[] = {
        {"{z}/{x}_{y}.{ext}", true},   {"a/../{z}/{x}_{y}.{ext}", false}, {"../{z}/{x}_{y}.{ext}", false},
        {"/etc/{z}_{x}_{y}.{ext}", false}, {"{z}/..", false},           {"{z}/..a/{x}_{y}.{ext}", true},
        {"{z}/.../{x}.{ext}", true},   {"..{z}/{x}_{y}.{ext}", true},
    };
    for (auto [tmpl, ok] : cases) {
        const Status status = check_path_template(tmpl);
        EXPECT_EQ(status.ok(), ok) << tmpl;
        if (!ok) {
            // The refusal text is a fixed prefix followed by the template exactly as given.
            EXPECT_EQ(status.error(), std::string("路径模板无效：") + tmpl);
        }
    }
}

// Owns a temporary folder and a directory descriptor on its base subfolder, which serves as the
// root for write_file_below; dir can be set from folder because folder is declared first.
struct WriterFolder {
    test::TempFolder folder;
    fs::path dir;
    UniqueFd fd;
    explicit WriterFolder(const std::string& name)
        : folder({.prefix = "quorvelin_tile_writer_" + name + "."}), dir(folder.path()) {
        fs::create_directories(dir / "base");
        // O_CLOEXEC keeps the descriptor out of any child process; O_DIRECTORY makes the open fail
        // unless base is a folder.
        fd.reset(::open((dir / "base").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
};

// Reads a whole file as bytes; a missing file yields an empty vector.
std::vector<char> file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(TileWriter, WritesTheFileOnceCreatingFolders) {
    WriterFolder f("once");
    ASSERT_TRUE(write_file_below(f.fd.get(), "16/105674/58191.png", {1, 2, 3}));
    // The second write replaces the content, so 2 bytes remain rather than 3.
    ASSERT_TRUE(write_file_below(f.fd.get(), "16/105674/58191.png", {4, 5}));  // truncates
    EXPECT_EQ(file_bytes(f.dir / "base" / "16" / "105674" / "58191.png"), (std::vector<char>{4, 5}));
    // Empty and . components are skipped, so a//./b.png lands at a/b.png.
    ASSERT_TRUE(write_file_below(f.fd.get(), "a//./b.png", {6}));
    EXPECT_EQ(file_bytes(f.dir / "base" / "a" / "b.png"), (std::vector<char>{6}));
    // A path under a file cannot be written: the system's text comes back.
    const Status bad = write_file_below(f.fd.get(), "16/105674/58191.png/x.png", {1});
    EXPECT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "Not a directory");
}

// Links inside the base folder are never followed, for a folder of the path nor for the file:
// what they point to stays as it was.
TEST(TileWriter, NeverWritesThroughALink) {
    WriterFolder f("links");
    fs::create_directories(f.dir / "elsewhere");
    std::ofstream(f.dir / "elsewhere" / "1_1.png") << "keep";
    // base/16 is a link to a folder outside base, and base/17/1_1.png is a link to an existing
    // file outside.
    fs::create_directory_symlink(f.dir / "elsewhere", f.dir / "base" / "16");
    fs::create_directories(f.dir / "base" / "17");
    fs::create_symlink(f.dir / "elsewhere" / "1_1.png", f.dir / "base" / "17" / "1_1.png");
    const std::pair<const char*, const char*> cases[] = {
        {"16/1_1.png", "Not a directory"},  // a link where a folder is looked for
        {"16/2_2.png", "Not a directory"},
        {"17/1_1.png", "Too many levels of symbolic links"},  // a link where the file is
    };
    // A link met as a folder is refused with the ENOTDIR text and a link at the file name with the
    // ELOOP text; no file is created or changed in elsewhere.
    for (auto [relative, text] : cases) {
        const Status written = write_file_below(f.fd.get(), relative, {9});
        ASSERT_FALSE(written.ok()) << relative;
        EXPECT_EQ(written.error(), text) << relative;
    }
    EXPECT_EQ(file_bytes(f.dir / "elsewhere" / "1_1.png"), (std::vector<char>{'k', 'e', 'e', 'p'}));
    EXPECT_FALSE(fs::exists(f.dir / "elsewhere" / "2_2.png"));
}

// A base folder removed meanwhile is not made again, nor anything below it.
TEST(TileWriter, NothingIsMadeAgainOnceTheBaseFolderIsGone) {
    WriterFolder f("gone");
    ASSERT_TRUE(write_file_below(f.fd.get(), "16/1_1.png", {1}));
    // The base folder is deleted while its descriptor stays open, so every later write, even one
    // straight into base, must fail with ENOENT instead of recreating folders.
    fs::remove_all(f.dir / "base");
    for (const char* relative : {"16/1_1.png", "17/1_1.png", "x.png"}) {
        const Status written = write_file_below(f.fd.get(), relative, {1});
        ASSERT_FALSE(written.ok()) << relative;
        EXPECT_EQ(written.error(), "No such file or directory") << relative;
    }
    EXPECT_FALSE(fs::exists(f.dir / "base"));
}

}  // namespace
}  // namespace quorvelin
