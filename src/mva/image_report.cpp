#include "mva/image_report.hpp"

#include <algorithm>

#include "mva/file_read.hpp"

namespace tonvexa {

std::uint64_t flash_chunk_count(std::uint64_t len) {
    return len / flash_chunk_size + (len % flash_chunk_size != 0 ? 1 : 0);
}

std::uint64_t erase_wait_ms(std::uint64_t len) {
    return flash_chunk_count(len) * (len <= erase_fast_limit ? 3 : 8);
}

namespace {

PlanStep plan_step(std::string_view label, std::uint64_t len, std::uint32_t flash_addr) {
    return PlanStep{std::string(label), len, flash_chunk_count(len), erase_wait_ms(len), flash_addr};
}

}  // namespace

std::vector<std::string> hex_byte_texts(ByteView bytes) {
    std::vector<std::string> out;
    out.reserve(bytes.size());
    for (std::uint8_t b : bytes) out.push_back(hex_text(ByteView(&b, 1)));
    return out;
}

std::vector<PlanStep> build_upload_plan(const MvaInfo& info) {
    std::vector<PlanStep> plan;
    if (const MvaBlock* code = first_block_of_type(info, mva_block_code)) {
        plan.push_back(plan_step("Code", code_image_size(code->payload_len),
                                 code->flash_addr + flashboot_region_size));
    }
    for (std::uint8_t id : {mva_block_const, mva_block_config}) {
        if (const MvaBlock* b = first_block_of_type(info, id)) {
            plan.push_back(plan_step(b->name, b->payload_len, b->flash_addr));
        }
    }
    return plan;
}

MiniMvaInfo describe_mini_mva(const MiniMva& mini) {
    const ByteView bytes(mini.bytes);
    MiniMvaInfo d;
    d.total_len = bytes.size();
    d.raw_len = mini.raw_len;
    d.hdr_len = mini.hdr_len;
    d.crc = mini.crc;
    d.head_hex = hex_text(bytes.first(std::min<std::size_t>(64, bytes.size())));
    d.tail_hex = hex_text(bytes.last(std::min<std::size_t>(16, bytes.size())));
    d.verified = mini.verified;
    return d;
}

Result<InspectResult> inspect_mva_bytes(ByteView file) {
    auto parsed = parse_mva(file);
    if (!parsed) return fail(std::move(parsed.error()));

    InspectResult r;
    r.mva = std::move(*parsed);
    r.basic = build_basic_payload(r.mva);
    r.plan = build_upload_plan(r.mva);
    if (auto mini = build_flashboot_mini_mva(r.mva, file)) {
        r.mini = describe_mini_mva(*mini);
    } else {
        r.mini_err = std::move(mini.error());
    }
    r.basic_hex = hex_text(r.basic.bytes);
    return r;
}

Result<Json> inspect_mva_file(const std::string& path) {
    auto file = read_whole_file(path);
    if (!file) return fail(std::move(file.error()));
    auto result = inspect_mva_bytes(*file);
    if (!result) return fail(std::move(result.error()));
    return write_inspect_result_json(*result);
}

Json write_plan_step_json(const PlanStep& s) {
    Json o = Json::object();
    o["label"] = s.label;
    o["len"] = s.len;
    o["n_chunks"] = s.n_chunks;
    o["erase_wait_ms"] = s.erase_wait_ms;
    o["flash_addr"] = s.flash_addr;
    return o;
}

Json write_mini_mva_info_json(const MiniMvaInfo& m) {
    Json o = Json::object();
    o["total_len"] = m.total_len;
    o["raw_len"] = m.raw_len;
    o["hdr_len"] = m.hdr_len;
    o["crc"] = m.crc;
    o["head_hex"] = m.head_hex;
    o["tail_hex"] = m.tail_hex;
    o["verified"] = m.verified;
    return o;
}

void write_mini_field_json(Json& object, const std::optional<MiniMvaInfo>& mini) {
    object["mini"] = mini ? write_mini_mva_info_json(*mini) : Json(nullptr);
}

Json write_inspect_result_json(const InspectResult& r) {
    Json o = Json::object();
    o["mva"] = write_mva_info_json(r.mva);
    o["basic"] = write_basic_payload_json(r.basic);
    o["basic_hex"] = r.basic_hex;
    Json plan = Json::array();
    for (const PlanStep& s : r.plan) plan.push_back(write_plan_step_json(s));
    o["plan"] = std::move(plan);
    write_mini_field_json(o, r.mini);
    o["mini_err"] = json_optional(r.mini_err);
    return o;
}

}  // namespace tonvexa
