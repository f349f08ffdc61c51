/*
 * Builds order messages as text, without signing anything itself. Orders and members supplied by a
 * caller are spliced in as strings, so their spacing and member order survive, while
 * signed_envelope carries a finished body as a JSON string beside its signature.
 */
#include "test_hub/orders.hpp"

#include "base/text.hpp"
#include "protocol/json.hpp"

namespace velnor::test_hub {

std::string order_body(const Seal& seal, std::string_view order_json) {
    json::Writer w;
    w.begin_object();
    w.member("node_id", seal.node_id);
    w.member("session", seal.session);
    w.member("counter", seal.counter);
    if (seal.with_expires)
        w.member("expires", seal.expires);
    w.key("order");
    // Placeholder replaced below: the order goes in as the caller wrote it.
    w.null_value();
    w.end_object();
    std::string text = w.take();
    const std::string_view placeholder = "null}";
    // This works only while "order" is the last member written: the text then ends in null}, and
    // those five characters give way to the order and a new closing brace.
    text.replace(text.size() - placeholder.size(), placeholder.size(),
                 std::string(order_json) + "}");
    return text;
}

std::string signed_envelope(std::string_view body, std::string_view sig_hex) {
    json::Writer w;
    w.begin_object();
    w.member("type", "signed");
    w.member("body", body);
    w.member("sig", sig_hex);
    w.end_object();
    return w.take();
}

Result<std::string, std::string> order_with_type(std::string_view type,
                                                 std::string_view members_json) {
    const std::string_view text = text::trim_ascii(members_json);
    auto parsed = json::parse(text);
    if (!parsed)
        return Err("not JSON: " + parsed.error().text());
    if (!parsed->is_object())
        return Err(std::string("not a JSON object"));
    json::Writer w;
    w.begin_object();
    w.member("type", type);
    w.end_object();
    std::string out = w.take();  // {"type":"..."}
    out.pop_back();
    // Both braces go by position, which relies on the trimming and object check above. The second
    // trim makes "{ }" count as empty, so no stray comma follows the type.
    const std::string_view members = text::trim_ascii(text.substr(1, text.size() - 2));
    if (!members.empty()) {
        out += ',';
        out += members;
    }
    out += '}';
    return out;
}

std::string spoil_signature(std::string sig_hex) {
    if (!sig_hex.empty())
        sig_hex[0] = sig_hex[0] == '0' ? '1' : '0';
    return sig_hex;
}

}  // namespace velnor::test_hub
