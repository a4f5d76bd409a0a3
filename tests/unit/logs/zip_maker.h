// Builds small zip files for the archive tests with libzip itself, so the entry names can
// be anything a foreign writer might store ("\" separators, "..", absolute paths).
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>
#include <zip.h>

namespace vexa::test {

using TZipContent = std::vector<std::pair<std::string, std::string>>;

// Writes file with the entries in order; a name ending in "/" becomes a folder entry, one
// ending in "\" an empty entry of that name.
inline void MakeZip(const std::filesystem::path& file, const TZipContent& entries) {
    int code = 0;
    zip_t* zip = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (zip == nullptr) {
        throw std::runtime_error("zip_open failed");
    }
    for (const auto& [name, data] : entries) {
        // zip_dir_add would append "/" to a "\\" name; a foreign writer stores it as is.
        const bool folder = !name.empty() && name.back() == '/';
        zip_int64_t added = -1;
        if (folder) {
            added = zip_dir_add(zip, name.c_str(), ZIP_FL_ENC_RAW);
        } else {
            zip_source_t* source = zip_source_buffer(zip, data.data(), data.size(), 0);
            added = source ? zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_RAW) : -1;
            if (added < 0 && source) {
                zip_source_free(source);
            }
        }
        if (added < 0) {
            zip_discard(zip);
            throw std::runtime_error("cannot add " + name);
        }
    }
    if (zip_close(zip) != 0) {
        zip_discard(zip);
        throw std::runtime_error("zip_close failed");
    }
}

// Entry name -> content of every entry of a zip file, read with libzip directly.
inline std::vector<std::pair<std::string, std::string>> ReadZip(const std::filesystem::path& file) {
    int code = 0;
    zip_t* zip = zip_open(file.c_str(), ZIP_RDONLY, &code);
    if (zip == nullptr) {
        throw std::runtime_error("cannot open " + file.string());
    }
    std::vector<std::pair<std::string, std::string>> out;
    const zip_int64_t count = zip_get_num_entries(zip, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &st);
        std::string data(static_cast<std::size_t>(st.size), '\0');
        if (st.size > 0) {
            zip_file_t* entry = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
            const zip_int64_t n = entry ? zip_fread(entry, data.data(), data.size()) : -1;
            if (entry) {
                zip_fclose(entry);
            }
            if (n != static_cast<zip_int64_t>(st.size)) {
                zip_discard(zip);
                throw std::runtime_error("cannot read an entry");
            }
        }
        out.emplace_back(st.name, std::move(data));
    }
    zip_discard(zip);
    return out;
}

} // namespace vexa::test
