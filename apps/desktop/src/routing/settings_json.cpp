/*
 * Converts the routing settings between the window's JSON and the records of the settings code.
 * Reading goes through tables of fields, each tying a member name to a place in the record and a
 * reader for its type; lists reuse the same readers per element, and the first error ends the
 * read. Writing is a single pass of writer calls whose order is the order of the keys. Only names
 * and types are checked here, so a request that reads well can still be refused by
 * validate_routing_settings.
 */
#include "routing/settings.hpp"

#include "protocol/fields.hpp"
#include "support/json.hpp"

#include <span>
#include <vector>

namespace tessarine::routing {

namespace json = support::json;
namespace reading = protocol::reading;

namespace {

reading::Read<bool> read_bool(const json::Value& value)
{
    if (!value.is_bool())
        return std::unexpected(reading::invalid_type(value, "a boolean"));
    return value.as_bool();
}

// Builds a reader for a list out of a reader for one element, so that a list can stand in a field
// table like a single value. The element reader is captured by copy, because the returned lambda
// is used after this call has ended.
template<typename T, typename ReadElement>
auto sequence_of(ReadElement read_element)
{
    return [read_element](const json::Value& value) -> reading::Read<std::vector<T>> {
        if (!value.is_array())
            return std::unexpected(reading::invalid_type(value, "a sequence"));
        std::vector<T> items;
        for (const auto& element : value.as_array()) {
            auto item = read_element(element);
            // The first bad element ends the read and the items gathered so far are dropped. Its
            // error is passed on as it is, without the element's position.
            if (!item)
                return std::unexpected(std::move(item.error()));
            items.push_back(std::move(*item));
        }
        return items;
    };
}

// Reads the members of an object into the fields; unknown members are ignored.
reading::Read<void> read_object(const json::Value& value, std::string_view what, std::span<reading::Field> fields)
{
    if (!value.is_object())
        return std::unexpected(reading::invalid_type(value, what));
    // The test is inverted compared with the other reads: read_members answers with an error when
    // something went wrong and with nothing on success.
    if (auto error = reading::read_members(value.as_object(), fields))
        return std::unexpected(std::move(*error));
    return {};
}

reading::Read<SymbolMapping> read_mapping(const json::Value& value)
{
    SymbolMapping mapping;
    // The table's entries write straight into the local record, so the record must be declared
    // before the table and is returned only after read_object has succeeded.
    reading::Field fields[] = {
        reading::required("providerSymbol", mapping.provider_symbol, reading::read_text),
        reading::required("brokerSymbol", mapping.broker_symbol, reading::read_text),
        reading::required("volumeMin", mapping.volume_min, reading::read_f64),
        reading::required("volumeMax", mapping.volume_max, reading::read_f64),
        reading::required("volumeStep", mapping.volume_step, reading::read_f64),
    };
    auto read = read_object(value, "struct SymbolMapping", fields);
    if (!read)
        return std::unexpected(std::move(read.error()));
    return mapping;
}

reading::Read<RoutingDestinationRequest> read_destination(const json::Value& value)
{
    RoutingDestinationRequest destination;
    // Absent means 1.0; an explicit null is refused as a wrong type.
    reading::Field multiplier = reading::required("volumeMultiplier", destination.volume_multiplier, reading::read_f64);
    // The target is a plain double, unlike the std::optional targets given to reading::optional,
    // so the field is made as a required one and then loses that flag.
    multiplier.is_required = false;
    reading::Field fields[] = {
        reading::optional("destinationId", destination.destination_id, reading::read_text),
        reading::optional("terminalId", destination.terminal_id, reading::read_text),
        reading::required("enabled", destination.enabled, read_bool),
        std::move(multiplier),
        reading::optional("fixedVolume", destination.fixed_volume, reading::read_f64),
    };
    auto read = read_object(value, "struct RoutingDestinationRequest", fields);
    if (!read)
        return std::unexpected(std::move(read.error()));
    return destination;
}

}

// Turns a parsed value into a request without judging its numbers: a fixedVolume of -1 is read
// here and refused later by validation.
Result<RoutingSettingsRequest, Error> read_routing_settings_request(const json::Value& value)
{
    RoutingSettingsRequest request;
    // The optional targets keep absence visible to later steps. Without a destinations member the
    // field stays empty and selects single-terminal mode, while [] gives a present, empty list. In
    // the same way an absent requireStopLoss stays empty, and the save then keeps the stored
    // value.
    reading::Field fields[] = {
        reading::required("enabled", request.enabled, read_bool),
        reading::optional("terminalId", request.terminal_id, reading::read_text),
        reading::optional("destinations", request.destinations, sequence_of<RoutingDestinationRequest>(read_destination)),
        reading::required("fixedVolume", request.fixed_volume, reading::read_f64),
        reading::required("maxSignalAgeSeconds", request.max_signal_age_seconds, reading::read_i64),
        reading::required("mappings", request.mappings, sequence_of<SymbolMapping>(read_mapping)),
        reading::optional("confirmation", request.confirmation, reading::read_text),
        reading::optional("requireStopLoss", request.require_stop_loss, read_bool),
        reading::optional("partialCloseFraction", request.partial_close_fraction, reading::read_f64),
    };
    auto read = read_object(value, "struct RoutingSettingsRequest", fields);
    if (!read)
        return fail(Error { std::move(read.error()) });
    return request;
}

// Malformed text and a wrong shape both come back as the same Error type, so a caller handles one
// kind of failure.
Result<RoutingSettingsRequest, Error> parse_routing_settings_request(std::string_view json_text)
{
    auto parsed = json::parse(json_text);
    if (!parsed)
        return fail(Error { parsed.error().text() });
    return read_routing_settings_request(*parsed);
}

namespace {

// The key is written even without a value, so the window finds null rather than a missing member.
void write_optional_string(json::Writer& writer, std::string_view key, const std::optional<std::string>& value)
{
    writer.key(key);
    if (value)
        writer.string(*value);
    else
        writer.null();
}

void write_mapping(json::Writer& writer, const SymbolMapping& mapping)
{
    writer.begin_object()
        .member_string("providerSymbol", mapping.provider_symbol)
        .member_string("brokerSymbol", mapping.broker_symbol)
        .member_f64("volumeMin", mapping.volume_min)
        .member_f64("volumeMax", mapping.volume_max)
        .member_f64("volumeStep", mapping.volume_step)
        .end_object();
}

void write_destination(json::Writer& writer, const RoutingDestinationSummary& destination)
{
    writer.begin_object()
        .member_string("destinationId", destination.destination_id)
        .member_string("destinationType", destination.destination_type)
        .member_string("platformName", destination.platform_name)
        .member_string("label", destination.label);
    // The chain of calls is broken off here because the helper takes the writer as an argument.
    // The writer keeps its place inside the open object, so the next call goes on with the same
    // object.
    write_optional_string(writer, "terminalId", destination.terminal_id);
    writer.member_string("accountLogin", destination.account_login)
        .member_string("broker", destination.broker)
        .key("connected")
        .boolean(destination.connected)
        .key("enabled")
        .boolean(destination.enabled)
        .member_f64("volumeMultiplier", destination.volume_multiplier)
        .key("fixedVolume");
    // The key fixedVolume is already written at this point, so exactly one value must follow. Null
    // tells the window that the multiplier decides the volume.
    if (destination.fixed_volume)
        writer.f64(*destination.fixed_volume);
    else
        writer.null();
    writer.member_f64("effectiveVolume", destination.effective_volume).end_object();
}

void write_terminal(json::Writer& writer, const RoutingTerminalSummary& terminal)
{
    writer.begin_object()
        .member_string("id", terminal.id)
        .member_string("platformName", terminal.platform_name)
        .member_string("displayName", terminal.display_name)
        .member_string("accountLogin", terminal.account_login)
        .member_string("broker", terminal.broker)
        .key("connected")
        .boolean(terminal.connected)
        .end_object();
}

}

// The writer fills the local string, which is returned after the outer object is closed. An empty
// list comes out as [], because its array is opened and closed whether or not the loop runs.
std::string write_routing_settings(const RoutingSettings& settings)
{
    std::string out;
    json::Writer writer(out);
    writer.begin_object().key("enabled").boolean(settings.enabled);
    write_optional_string(writer, "terminalId", settings.terminal_id);
    writer.key("destinations").begin_array();
    for (const auto& destination : settings.destinations)
        write_destination(writer, destination);
    writer.end_array()
        .member_string("sizingMode", settings.sizing_mode)
        .member_f64("fixedVolume", settings.fixed_volume)
        .member_i64("maxSignalAgeSeconds", settings.max_signal_age_seconds)
        .key("mappings")
        .begin_array();
    for (const auto& mapping : settings.mappings)
        write_mapping(writer, mapping);
    writer.end_array().key("terminals").begin_array();
    for (const auto& terminal : settings.terminals)
        write_terminal(writer, terminal);
    writer.end_array()
        .member_string("enableConfirmation", settings.enable_confirmation)
        .key("requireStopLoss")
        .boolean(settings.require_stop_loss)
        .member_f64("partialCloseFraction", settings.partial_close_fraction)
        .end_object();
    return out;
}

}
