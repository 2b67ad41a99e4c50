/*
 * Lists the JSON keys, types and presence rules of the window's requests and reads them into
 * records. A fields_of overload binds the table entries to the members of one record, and read_as
 * creates that record, fetches its table and runs read_record over it. The routing settings nest:
 * their lists use the public readers of mappings and destinations for the elements. Moving an
 * entry within a table changes which array position it is read from, so the order is part of the
 * format.
 */
#include "app/requests.hpp"

namespace tessarine::app::requests {

using namespace request;

namespace {

// Each record's name (the expectation text is "struct " + name) and its fields, in the record's
// order: the array form reads them by position.
struct RecordFields {
    std::string_view name;
    // The entries hold references to members of the record given to fields_of, so they may be used
    // only while that record is alive and in place.
    std::vector<FieldSpec> fields;
};

RecordFields fields_of(SourceRequest& r) { return {"SourceRequest", {required("sourceType", r.source_type, text)}}; }

// An empty channelIds array is accepted and gives an empty list; a single element that is not text
// refuses the whole request.
RecordFields fields_of(SourceChannelSelectionRequest& r)
{
    return {"SourceChannelSelectionRequest", {
        required("sourceType", r.source_type, text),
        required("channelIds", r.channel_ids, list_of(text)),
    }};
}

RecordFields fields_of(SourceChannelManagementRequest& r)
{
    return {"SourceChannelManagementRequest", {
        required("sourceType", r.source_type, text),
        required("channelId", r.channel_id, text),
        required("manageEnabled", r.manage_enabled, boolean),
        required("manageFallbackRecent", r.manage_fallback_recent, boolean),
    }};
}

RecordFields fields_of(DeleteSignalInboxItemRequest& r)
{
    return {"DeleteSignalInboxItemRequest", {required("messageId", r.message_id, text)}};
}

// Both {"days": 30} and [30] read as 30 days.
RecordFields fields_of(ImportHistoryRequest& r) { return {"ImportHistoryRequest", {required("days", r.days, integer)}}; }

// {} and [] are both complete requests and leave discard_unsent at its initial value. A null is
// refused, because a defaulted field has no clear function and the boolean reader does not take
// it.
RecordFields fields_of(ClearLocalHistoryRequest& r)
{
    return {"ClearLocalHistoryRequest", {defaulted("discardUnsent", r.discard_unsent, boolean)}};
}

RecordFields fields_of(JournalNoteCommandRequest& r) { return {"JournalNoteCommandRequest", {required("body", r.body, text)}}; }

// The mark on pairingCode covers that field alone; a complaint about displayName is passed on as
// its reader wrote it.
RecordFields fields_of(CompletePairingRequest& r)
{
    return {"CompletePairingRequest", {
        secret(required("pairingCode", r.pairing_code, text)),
        required("displayName", r.display_name, text),
    }};
}

// The volumes are read one by one and not compared, so a volumeMin above volumeMax still reads.
RecordFields fields_of(routing::SymbolMapping& r)
{
    return {"SymbolMapping", {
        required("providerSymbol", r.provider_symbol, text),
        required("brokerSymbol", r.broker_symbol, text),
        required("volumeMin", r.volume_min, number),
        required("volumeMax", r.volume_max, number),
        required("volumeStep", r.volume_step, number),
    }};
}

// The two ids are optional but keep their positions, so the shortest array is [null, null, true].
// That leaves volume_multiplier at its initial value and fixed_volume at none.
RecordFields fields_of(routing::RoutingDestinationRequest& r)
{
    return {"RoutingDestinationRequest", {
        optional("destinationId", r.destination_id, text),
        optional("terminalId", r.terminal_id, text),
        required("enabled", r.enabled, boolean),
        defaulted("volumeMultiplier", r.volume_multiplier, number),
        optional_defaulted("fixedVolume", r.fixed_volume, number),
    }};
}

// An absent or null destinations gives none, while [] gives an empty list, so the two cases stay
// distinct. The last three fields are optional without being allowed to fall off the end: the
// array form needs all nine elements, with null for those not given.
RecordFields fields_of(routing::RoutingSettingsRequest& r)
{
    return {"RoutingSettingsRequest", {
        required("enabled", r.enabled, boolean),
        optional("terminalId", r.terminal_id, text),
        optional_defaulted("destinations", r.destinations, list_of(read_routing_destination_request)),
        required("fixedVolume", r.fixed_volume, number),
        required("maxSignalAgeSeconds", r.max_signal_age_seconds, integer),
        required("mappings", r.mappings, list_of(read_symbol_mapping)),
        optional("confirmation", r.confirmation, text),
        optional("requireStopLoss", r.require_stop_loss, boolean),
        optional("partialCloseFraction", r.partial_close_fraction, number),
    }};
}

// As an object this may be {}, but as an array it must be [null, null] at the least, since neither
// field may be left off the end.
RecordFields fields_of(DiscoverRequest& r)
{
    return {"DiscoverRequest", {
        optional("customPath", r.custom_path, text),
        optional("platform", r.platform, text),
    }};
}

// platform may be left off the end, so an array of four elements reads and leaves it at none.
RecordFields fields_of(TerminalActionRequest& r)
{
    return {"TerminalActionRequest", {
        required("executablePath", r.executable_path, text),
        required("dataPath", r.data_path, text),
        required("displayName", r.display_name, text),
        required("portable", r.portable, boolean),
        optional_defaulted("platform", r.platform, text),
    }};
}

RecordFields fields_of(InstallationIdRequest& r)
{
    return {"InstallationIdRequest", {required("installationId", r.installation_id, text)}};
}

// consentGranted must be present, but false reads as well as true; acting on it is left to the
// command. In the array form chartSymbol needs its place, if only as null, while platform behind
// it may be missing: seven elements pass, six are refused.
RecordFields fields_of(AutoConnectRequest& r)
{
    return {"AutoConnectRequest", {
        required("executablePath", r.executable_path, text),
        required("dataPath", r.data_path, text),
        required("displayName", r.display_name, text),
        required("portable", r.portable, boolean),
        required("consentGranted", r.consent_granted, boolean),
        required("closeRunningTerminal", r.close_running_terminal, boolean),
        optional("chartSymbol", r.chart_symbol, text),
        optional_defaulted("platform", r.platform, text),
    }};
}

RecordFields fields_of(OpenTerminalRequest& r)
{
    return {"OpenTerminalRequest", {
        required("executablePath", r.executable_path, text),
        required("dataPath", r.data_path, text),
        required("openDataFolder", r.open_data_folder, boolean),
    }};
}

// Reads the value into a fresh record through the record's fields.
template<typename Record>
Read<Record> read_as(const Value& value)
{
    // The members' initial values matter, as they are the defaults for defaulted fields left out.
    // The record must also exist before fields_of, which takes references into it. On a complaint
    // the partly filled record is dropped here and only the error leaves.
    Record record;
    auto [name, fields] = fields_of(record);
    if (auto read = read_record(value, name, fields); !read)
        return std::unexpected(std::move(read.error()));
    return record;
}

}

// Every reader is its record's fields read by the one rule of app/request.hpp.
Read<SourceRequest> read_source_request(const Value& v) { return read_as<SourceRequest>(v); }
Read<SourceChannelSelectionRequest> read_source_channel_selection_request(const Value& v)
{
    return read_as<SourceChannelSelectionRequest>(v);
}
Read<SourceChannelManagementRequest> read_source_channel_management_request(const Value& v)
{
    return read_as<SourceChannelManagementRequest>(v);
}
Read<DeleteSignalInboxItemRequest> read_delete_signal_inbox_item_request(const Value& v)
{
    return read_as<DeleteSignalInboxItemRequest>(v);
}
Read<ImportHistoryRequest> read_import_history_request(const Value& v) { return read_as<ImportHistoryRequest>(v); }
Read<ClearLocalHistoryRequest> read_clear_local_history_request(const Value& v) { return read_as<ClearLocalHistoryRequest>(v); }
Read<JournalNoteCommandRequest> read_journal_note_command_request(const Value& v) { return read_as<JournalNoteCommandRequest>(v); }
Read<CompletePairingRequest> read_complete_pairing_request(const Value& v) { return read_as<CompletePairingRequest>(v); }
// Also the element reader of the mappings list. Each element may take either form on its own, so
// ["XAUUSD", "GOLD", 0.01, 50.0, 0.01] can stand beside an object; by position its volumes are
// minimum 0.01, maximum 50.0 and step 0.01.
Read<routing::SymbolMapping> read_symbol_mapping(const Value& v) { return read_as<routing::SymbolMapping>(v); }
Read<routing::RoutingDestinationRequest> read_routing_destination_request(const Value& v)
{
    return read_as<routing::RoutingDestinationRequest>(v);
}
// A complaint from a nested mapping or destination comes out unchanged as the error of the whole
// request, without the index of the element.
Read<routing::RoutingSettingsRequest> read_routing_settings_request(const Value& v) { return read_as<routing::RoutingSettingsRequest>(v); }
Read<DiscoverRequest> read_discover_request(const Value& v) { return read_as<DiscoverRequest>(v); }
Read<TerminalActionRequest> read_terminal_action_request(const Value& v) { return read_as<TerminalActionRequest>(v); }
Read<InstallationIdRequest> read_installation_id_request(const Value& v) { return read_as<InstallationIdRequest>(v); }
Read<AutoConnectRequest> read_auto_connect_request(const Value& v) { return read_as<AutoConnectRequest>(v); }
// All three fields are required, so an array must have exactly three elements.
Read<OpenTerminalRequest> read_open_terminal_request(const Value& v) { return read_as<OpenTerminalRequest>(v); }

}
