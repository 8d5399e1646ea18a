/*
 * Builds a zip archive in memory with libzip and gathers the files on disk that go into one.
 * zipItemsOf reads a file or a folder tree into named byte strings; zipArchive adds such items to
 * an archive over a memory buffer, closes it, which writes the bytes, and copies them out.
 * Failures of libzip become NetkitError with kErrLocalFile.
 */
#include "platform/netkit/ZipArchive.h"

#include <zip.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/netkit/NetkitError.h"

namespace platform::netkit {

namespace {

[[noreturn]] void fail(const std::string& what, zip_error_t* error) {
    std::string text = what;
    if (error) text += ": " + std::string(zip_error_strerror(error));
    throw NetkitError(kErrLocalFile, text);
}

// The end-of-central-directory record of an archive without entries.
std::string emptyArchive() { return std::string("PK\x05\x06", 4) + std::string(18, '\0'); }

std::string readWhole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    // An empty file sets the fail bit of bytes, not of in, so the check below asks in alone and an
    // empty file gives an empty string.
    if (in) bytes << in.rdbuf();
    if (!in || in.bad()) throw NetkitError(kErrLocalFile, "cannot read " + path.string());
    return bytes.str();
}

}  // namespace

std::string zipArchive(const std::vector<ZipItem>& items, const std::string& password, int level) {
    // libzip removes an archive left without entries: write the empty one ourselves.
    if (items.empty()) return emptyArchive();
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!buffer) fail("cannot make the archive buffer", &error);
    // If opening fails, the source is still ours and is freed here; after a successful open this
    // frees the extra reference taken below.
    std::unique_ptr<zip_source_t, decltype(&zip_source_free)> keep(buffer, &zip_source_free);
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    if (!archive) fail("cannot open the archive", &error);
    // The archive owns the buffer now and frees it when it closes; ours outlives it.
    zip_source_keep(buffer);
    for (const ZipItem& item : items) {
        // The items' bytes live until zip_close, which reads them.
        zip_source_t* source = zip_source_buffer(archive, item.bytes.data(), item.bytes.size(), 0);
        // zip_file_add takes over the source only when it succeeds, so a failure has to free it
        // here.
        zip_int64_t index = source ? zip_file_add(archive, item.name.c_str(), source, ZIP_FL_ENC_UTF_8) : -1;
        if (index < 0) {
            if (source) zip_source_free(source);
            // The message is copied before zip_discard, which frees the archive and its error
            // text.
            std::string text = "cannot add " + item.name + ": " + zip_strerror(archive);
            zip_discard(archive);
            throw NetkitError(kErrLocalFile, text);
        }
        const auto i = static_cast<zip_uint64_t>(index);
        bool ok = zip_set_file_compression(archive, i, ZIP_CM_DEFLATE, static_cast<zip_uint32_t>(level)) == 0;
        if (ok && !password.empty()) ok = zip_file_set_encryption(archive, i, ZIP_EM_AES_256, password.c_str()) == 0;
        if (!ok) {
            std::string text = "cannot set up " + item.name + ": " + zip_strerror(archive);
            zip_discard(archive);
            throw NetkitError(kErrLocalFile, text);
        }
    }
    // A failed zip_close leaves the archive open, so it still has to be discarded.
    if (zip_close(archive) != 0) {
        std::string text = std::string("cannot write the archive: ") + zip_strerror(archive);
        zip_discard(archive);
        throw NetkitError(kErrLocalFile, text);
    }
    // Closing has written the archive into the buffer, so its size is known only from here on.
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_source_stat(buffer, &stat) != 0 || zip_source_open(buffer) != 0)
        fail("cannot read the archive", zip_source_error(buffer));
    std::string bytes(stat.size, '\0');
    const zip_int64_t read = zip_source_read(buffer, bytes.data(), bytes.size());
    zip_source_close(buffer);
    if (read < 0 || static_cast<zip_uint64_t>(read) != stat.size) fail("cannot read the archive", nullptr);
    return bytes;
}

std::vector<ZipItem> zipItemsOf(const std::string& path) {
    namespace fs = std::filesystem;
    const fs::path root(path);
    // With a trailing slash filename() is empty: "a/docs/" takes "docs" from the parent path.
    const std::string name = root.filename().empty() ? root.parent_path().filename().string() : root.filename().string();
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return {{name, readWhole(root)}};
    std::vector<ZipItem> items;
    // An error in opening or advancing sets ec, which ends the loop and is thrown after it.
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        // For root "a/docs" the file "a/docs/x/y.txt" becomes "docs/x/y.txt". A folder without
        // files leaves no item.
        items.push_back({name + "/" + fs::relative(it->path(), root).generic_string(), readWhole(it->path())});
    }
    if (ec) throw NetkitError(kErrLocalFile, "cannot list " + path + ": " + ec.message());
    return items;
}

}  // namespace platform::netkit
