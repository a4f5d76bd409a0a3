// Archive reading on libzip. Every name and size is checked before anything is handed on
// or written, so a hostile archive is refused as a whole instead of half extracted.
#include "server/logs/archive.h"

#include "platform/file_util.h"

#include <system_error>
#include <zip.h>

namespace vexa {
namespace fs = std::filesystem;
namespace {

// More entries than any month of minute files and snapshots could hold.
constexpr zip_int64_t ArchiveEntryCountLimit = 100000;

class TZipReader {
  public:
    // libzip takes an empty file for an empty archive; here it is a damaged one.
    explicit TZipReader(const fs::path& file) {
        // The size is checked before libzip sees the file, so an empty file ends with EmptyError
        // and List reports "cannot open the archive: empty file, not a zip archive" instead of an
        // empty listing.
        if (FileSizeOf(file) == 0) {
            Error = EmptyError;
            return;
        }
        int code = 0;
        // ZIP_CHECKCONS has libzip check the archive's consistency while opening; on failure code
        // receives libzip's error number, which ErrorText turns into text.
        Zip = zip_open(file.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
        if (Zip == nullptr) {
            Error = ErrorText(code);
        }
    }
    // The bytes must outlive the reader; libzip reads them in place.
    explicit TZipReader(std::span<const std::uint8_t> bytes) {
        if (bytes.empty()) {
            Error = EmptyError;
            return;
        }
        zip_error_t error;
        zip_error_init(&error);
        // A freep of 0 means the source never frees the caller's bytes; it only reads them.
        zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
        if (source != nullptr) {
            // Once zip_open_from_source succeeds, the archive owns the source and frees it with
            // zip_discard; only a failed open leaves it to be freed here.
            Zip = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
            if (Zip == nullptr) {
                zip_source_free(source);
            }
        }
        if (Zip == nullptr) {
            // error holds the failure of whichever step failed, source creation or opening.
            Error = zip_error_strerror(&error);
        }
        zip_error_fini(&error);
    }
    // zip_discard closes without writing anything back, which suits a read-only reader.
    ~TZipReader() {
        if (Zip != nullptr) {
            zip_discard(Zip);
        }
    }
    TZipReader(const TZipReader&) = delete;
    TZipReader& operator=(const TZipReader&) = delete;

    zip_t* Get() const { return Zip; }
    const std::string& OpenError() const { return Error; }

  private:
    static constexpr const char* EmptyError = "empty file, not a zip archive";

    static std::string ErrorText(int code) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return text;
    }

    zip_t* Zip = nullptr;
    std::string Error;
};

// Owns the decompressed stream of one entry, chosen by its index. Get is null when it cannot be
// opened. The stream closes when the object goes out of scope, so each entry is closed before the
// next one is opened.
class TZipEntryFile {
  public:
    TZipEntryFile(zip_t* zip, zip_uint64_t index) : File(zip_fopen_index(zip, index, 0)) {}
    ~TZipEntryFile() {
        if (File != nullptr) {
            zip_fclose(File);
        }
    }
    TZipEntryFile(const TZipEntryFile&) = delete;
    TZipEntryFile& operator=(const TZipEntryFile&) = delete;
    zip_file_t* Get() const { return File; }

  private:
    zip_file_t* File;
};

std::string ArchiveError(zip_t* zip) {
    return zip_error_strerror(zip_get_error(zip));
}

// Entries are listed in index order 0..count-1, and Read relies on that to reopen entry i by its
// position. A failed open, a bad count, or any entry without a name or size fails the whole
// listing.
TArchiveListing List(const TZipReader& reader) {
    TArchiveListing listing;
    zip_t* zip = reader.Get();
    if (zip == nullptr) {
        listing.Error = "cannot open the archive: " + reader.OpenError();
        return listing;
    }
    const zip_int64_t count = zip_get_num_entries(zip, 0);
    // zip_get_num_entries returns -1 on error, so a negative count is refused together with an
    // oversized one.
    if (count < 0 || count > ArchiveEntryCountLimit) {
        listing.Error = "the archive holds too many entries";
        return listing;
    }
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &st) != 0 ||
            (st.valid & ZIP_STAT_NAME) == 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
            listing.Error = "damaged entry in the archive: " + ArchiveError(zip);
            return listing;
        }
        TArchiveEntry entry;
        entry.Name = st.name;
        // Names written on Windows use backslashes: "logs\a.txt" becomes "logs/a.txt", and a
        // trailing separator of either kind then marks a folder.
        for (char& c : entry.Name) {
            if (c == '\\') {
                c = '/';
            }
        }
        entry.Folder = !entry.Name.empty() && entry.Name.back() == '/';
        entry.Size = st.size;
        listing.Entries.push_back(std::move(entry));
    }
    listing.Ok = true;
    return listing;
}

// Works in two passes. The first checks every name and size; the second reads the entries and
// hands them to the sink. A bad name or size anywhere therefore stops the run before the sink sees
// any entry.
TExtractResult Read(const TZipReader& reader, const TArchiveSink& sink) {
    TExtractResult result;
    const TArchiveListing listing = List(reader);
    if (!listing.Ok) {
        result.Error = listing.Error;
        return result;
    }
    std::vector<std::string> paths;
    paths.reserve(listing.Entries.size());
    std::uint64_t total = 0;
    for (const TArchiveEntry& entry : listing.Entries) {
        // An empty result from SafeEntryPath is its refusal, so a name that reduces to nothing,
        // such as "./", is refused too.
        std::string path = SafeEntryPath(entry.Name);
        if (path.empty()) {
            result.Error = "refused entry name \"" + entry.Name + "\"";
            return result;
        }
        if (!entry.Folder) {
            // Each file's size is checked against ArchiveEntryLimit before it is added, and
            // folders add nothing to total.
            if (entry.Size > ArchiveEntryLimit) {
                result.Error = "entry \"" + entry.Name + "\" is too big";
                return result;
            }
            total += entry.Size;
            if (total > ArchiveTotalLimit) {
                result.Error = "the archive is too big";
                return result;
            }
        }
        paths.push_back(std::move(path));
    }

    zip_t* zip = reader.Get();
    std::vector<std::uint8_t> data;
    for (std::size_t i = 0; i < listing.Entries.size(); ++i) {
        const TArchiveEntry& entry = listing.Entries[i];
        // Cleared on every entry, so a folder reaches the sink with an empty span.
        data.clear();
        if (!entry.Folder) {
            TZipEntryFile file(zip, i);
            if (file.Get() == nullptr) {
                result.Error = "cannot read entry \"" + entry.Name + "\": " + ArchiveError(zip);
                return result;
            }
            // The stored size is only a claim: never read past it, and a short entry is
            // as damaged as one that fails its checksum.
            std::uint8_t chunk[65536];
            for (;;) {
                const zip_int64_t n = zip_fread(file.Get(), chunk, sizeof chunk);
                if (n < 0) {
                    result.Error = "damaged entry \"" + entry.Name + "\"";
                    return result;
                }
                // A zero return from zip_fread is the end of the entry's stream.
                if (n == 0) {
                    break;
                }
                // Checked before inserting, so data never grows past the stated size, even by part
                // of one chunk.
                if (data.size() + static_cast<std::size_t>(n) > entry.Size) {
                    result.Error = "entry \"" + entry.Name + "\" is longer than stated";
                    return result;
                }
                data.insert(data.end(), chunk, chunk + n);
            }
            if (data.size() != entry.Size) {
                result.Error = "entry \"" + entry.Name + "\" is shorter than stated";
                return result;
            }
        }
        // The sink receives the cleaned path, never the raw name; a false return stops the run at
        // this entry.
        if (!sink(paths[i], entry.Folder, data)) {
            result.Error = "cannot write \"" + paths[i] + "\"";
            return result;
        }
        if (!entry.Folder) {
            ++result.FilesWritten;
        }
    }
    result.Ok = true;
    return result;
}

// Each path is joined under destination; SafeEntryPath has already made it relative and free of
// "..". A file's parent folders are created first, and the sink returns whatever WriteFileAtomic
// returns.
TArchiveSink FolderSink(const fs::path& destination) {
    return [destination](const std::string& path, bool folder, std::span<const std::uint8_t> data) {
        const fs::path target = destination / path;
        std::error_code error;
        if (folder) {
            fs::create_directories(target, error);
            // create_directories reports no error when the folder already exists, and is_directory
            // catches an existing file with the same name.
            return !error && fs::is_directory(target, error);
        }
        fs::create_directories(target.parent_path(), error);
        if (error) {
            return false;
        }
        return WriteFileAtomic(target, data);
    };
}

TExtractResult ExtractWith(const TZipReader& reader, const fs::path& destination) {
    std::error_code error;
    // The destination is created before any entry is read, so a failure here returns without
    // touching the archive's contents.
    fs::create_directories(destination, error);
    if (error) {
        TExtractResult result;
        result.Error = "cannot create the folder " + destination.string();
        return result;
    }
    return Read(reader, FolderSink(destination));
}

} // namespace

// Separators of both kinds split the name; empty and "." parts are dropped, and any ".." part
// refuses the whole name. Examples: "a/./b\c" gives "a/b/c", "a//b/" gives "a/b", "../x" gives an
// empty result. Running the loop while pos <= size also handles the last part; after a trailing
// separator that part is empty and is skipped.
std::string SafeEntryPath(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.front() == '\\') {
        return {};
    }
    // Examples are "C:\x" and "C:x".
    if (name.size() >= 2 && name[1] == ':') {
        return {}; // a drive letter: absolute on the system that wrote it
    }
    std::string out;
    std::size_t pos = 0;
    while (pos <= name.size()) {
        std::size_t end = name.find_first_of("/\\", pos);
        if (end == std::string_view::npos) {
            end = name.size();
        }
        const std::string_view part = name.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            return {};
        }
        if (!out.empty()) {
            out += '/';
        }
        out += part;
    }
    return out;
}

// The temporary reader lives until the end of the full expression, so it lasts as long as List or
// Read runs; byte spans need to stay valid only for the call.
TArchiveListing ListArchive(const fs::path& file) {
    return List(TZipReader(file));
}

TArchiveListing ListArchive(std::span<const std::uint8_t> bytes) {
    return List(TZipReader(bytes));
}

TExtractResult ReadArchive(std::span<const std::uint8_t> bytes, const TArchiveSink& sink) {
    return Read(TZipReader(bytes), sink);
}

TExtractResult ReadArchive(const fs::path& file, const TArchiveSink& sink) {
    return Read(TZipReader(file), sink);
}

TExtractResult ExtractArchive(const fs::path& file, const fs::path& destination) {
    return ExtractWith(TZipReader(file), destination);
}

TExtractResult ExtractArchive(std::span<const std::uint8_t> bytes, const fs::path& destination) {
    return ExtractWith(TZipReader(bytes), destination);
}

} // namespace vexa
