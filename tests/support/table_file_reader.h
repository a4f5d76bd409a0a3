// Reading the server's table file from a test: the rows as the server last saved them, so
// that tests see what an operator's next start would load.
#pragma once

#include "common/gate_desc.h"
#include "server/tables/tables.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace vexa::test_support {

// All 40002 rows of a table file, or nothing when it is missing or not one whole table.
std::optional<std::vector<TGateDesc>> ReadTableRows(const std::filesystem::path& file);

// All 40002 entries of a daily minute file, or nothing when it is missing or not whole.
std::optional<std::vector<TMinuteRow>> ReadMinuteRows(const std::filesystem::path& file);

// The first row 1..Count with that number, or nothing.
std::optional<TGateDesc> FindRow(const std::vector<TGateDesc>& rows, std::int64_t idd);

// Reads "main_new.log" of the folder again and again until a row with that number passes
// the check (or, with no check, exists); the row, or nothing when the time ran out.
std::optional<TGateDesc> WaitForSavedRow(const std::filesystem::path& home, std::int64_t idd,
                                         std::chrono::milliseconds timeout,
                                         const std::function<bool(const TGateDesc&)>& check = {});

} // namespace vexa::test_support
