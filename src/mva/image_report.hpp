// Image inspection: the parsed image, its BASIC command body, the upload plan
// of the parts after FlashBoot, and the FlashBoot mini-MVA, as one record for
// the page. Writes nothing and touches no device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "mva/basic_payload.hpp"
#include "mva/mini_mva.hpp"
#include "mva/mva.hpp"

namespace tonvexa {

// Sections are written in chunks of this many bytes.
inline constexpr std::uint64_t flash_chunk_size = 4096;

// Sections up to this size (499 chunks) wait 3 ms per chunk for the flash
// erase; larger ones 8 ms per chunk.
inline constexpr std::uint64_t erase_fast_limit = 2043904;

// ceil(len / 4096).
std::uint64_t flash_chunk_count(std::uint64_t len);

// The erase wait after a section header for a section of `len` bytes, in ms.
std::uint64_t erase_wait_ms(std::uint64_t len);

struct PlanStep {
    std::string label;  // "Code", "Const" or "Config"
    std::uint64_t len = 0;
    std::uint64_t n_chunks = 0;
    std::uint64_t erase_wait_ms = 0;
    std::uint32_t flash_addr = 0;
};

struct MiniMvaInfo {
    std::uint64_t total_len = 0;
    std::uint64_t raw_len = 0;
    std::uint64_t hdr_len = 0;
    std::uint16_t crc = 0;
    std::string head_hex;  // first min(64, total_len) bytes
    std::string tail_hex;  // last min(16, total_len) bytes
    bool verified = false;
};

struct InspectResult {
    MvaInfo mva;
    BasicPayload basic;
    std::string basic_hex;
    std::vector<PlanStep> plan;
    std::optional<MiniMvaInfo> mini;       // null when the mini-MVA failed
    std::optional<std::string> mini_err;   // null when it was built
};

// One two-digit lower-case hex text per byte, in order.
std::vector<std::string> hex_byte_texts(ByteView bytes);

// The upload plan: Code (first type-2 block), Const, Config (first of each),
// each only when the image has it.
std::vector<PlanStep> build_upload_plan(const MvaInfo& info);

MiniMvaInfo describe_mini_mva(const MiniMva& mini);

// Inspects the bytes of one file; fails only with the parser's message.
Result<InspectResult> inspect_mva_bytes(ByteView file);

// The body of the inspect_mva command: reads the file at `path` whole,
// inspects it and answers the InspectResult as JSON. Fails with the I/O
// error's text ("No such file or directory (os error 2)") or the parser's
// message.
Result<Json> inspect_mva_file(const std::string& path);

Json write_inspect_result_json(const InspectResult& result);
Json write_plan_step_json(const PlanStep& step);
Json write_mini_mva_info_json(const MiniMvaInfo& mini);
// Adds the "mini" member: the MiniMvaInfo object or null.
void write_mini_field_json(Json& object, const std::optional<MiniMvaInfo>& mini);

}  // namespace tonvexa
