#include "app/requests.hpp"

namespace tessarine::app::requests {

using namespace request;

namespace {

// Reads the value into a fresh record with the given fields.
template<typename Record, typename Fields>
Read<Record> read_with(const Value& value, std::string_view name, Fields fields_of)
{
    Record record;
    auto fields = fields_of(record);
    auto read = read_record(value, name, fields);
    if (!read)
        return std::unexpected(std::move(read.error()));
    return record;
}

}

Read<SourceRequest> read_source_request(const Value& value)
{
    return read_with<SourceRequest>(value, "SourceRequest", [](SourceRequest& r) {
        return std::vector {required("sourceType", r.source_type, text)};
    });
}

Read<SourceChannelSelectionRequest> read_source_channel_selection_request(const Value& value)
{
    return read_with<SourceChannelSelectionRequest>(value, "SourceChannelSelectionRequest", [](SourceChannelSelectionRequest& r) {
        return std::vector {
            required("sourceType", r.source_type, text),
            required("channelIds", r.channel_ids, list_of(text)),
        };
    });
}

Read<SourceChannelManagementRequest> read_source_channel_management_request(const Value& value)
{
    return read_with<SourceChannelManagementRequest>(value, "SourceChannelManagementRequest", [](SourceChannelManagementRequest& r) {
        return std::vector {
            required("sourceType", r.source_type, text),
            required("channelId", r.channel_id, text),
            required("manageEnabled", r.manage_enabled, boolean),
            required("manageFallbackRecent", r.manage_fallback_recent, boolean),
        };
    });
}

Read<DeleteSignalInboxItemRequest> read_delete_signal_inbox_item_request(const Value& value)
{
    return read_with<DeleteSignalInboxItemRequest>(value, "DeleteSignalInboxItemRequest", [](DeleteSignalInboxItemRequest& r) {
        return std::vector {required("messageId", r.message_id, text)};
    });
}

Read<ImportHistoryRequest> read_import_history_request(const Value& value)
{
    return read_with<ImportHistoryRequest>(value, "ImportHistoryRequest", [](ImportHistoryRequest& r) {
        return std::vector {required("days", r.days, integer)};
    });
}

Read<ClearLocalHistoryRequest> read_clear_local_history_request(const Value& value)
{
    return read_with<ClearLocalHistoryRequest>(value, "ClearLocalHistoryRequest", [](ClearLocalHistoryRequest& r) {
        return std::vector {defaulted("discardUnsent", r.discard_unsent, boolean)};
    });
}

Read<JournalNoteCommandRequest> read_journal_note_command_request(const Value& value)
{
    return read_with<JournalNoteCommandRequest>(value, "JournalNoteCommandRequest", [](JournalNoteCommandRequest& r) {
        return std::vector {required("body", r.body, text)};
    });
}

Read<CompletePairingRequest> read_complete_pairing_request(const Value& value)
{
    return read_with<CompletePairingRequest>(value, "CompletePairingRequest", [](CompletePairingRequest& r) {
        return std::vector {
            secret(required("pairingCode", r.pairing_code, text)),
            required("displayName", r.display_name, text),
        };
    });
}

Read<routing::SymbolMapping> read_symbol_mapping(const Value& value)
{
    return read_with<routing::SymbolMapping>(value, "SymbolMapping", [](routing::SymbolMapping& r) {
        return std::vector {
            required("providerSymbol", r.provider_symbol, text),
            required("brokerSymbol", r.broker_symbol, text),
            required("volumeMin", r.volume_min, number),
            required("volumeMax", r.volume_max, number),
            required("volumeStep", r.volume_step, number),
        };
    });
}

Read<routing::RoutingDestinationRequest> read_routing_destination_request(const Value& value)
{
    return read_with<routing::RoutingDestinationRequest>(value, "RoutingDestinationRequest", [](routing::RoutingDestinationRequest& r) {
        return std::vector {
            optional("destinationId", r.destination_id, text),
            optional("terminalId", r.terminal_id, text),
            required("enabled", r.enabled, boolean),
            defaulted("volumeMultiplier", r.volume_multiplier, number),
            optional_defaulted("fixedVolume", r.fixed_volume, number),
        };
    });
}

Read<routing::RoutingSettingsRequest> read_routing_settings_request(const Value& value)
{
    return read_with<routing::RoutingSettingsRequest>(value, "RoutingSettingsRequest", [](routing::RoutingSettingsRequest& r) {
        return std::vector {
            required("enabled", r.enabled, boolean),
            optional("terminalId", r.terminal_id, text),
            optional_defaulted("destinations", r.destinations, list_of(read_routing_destination_request)),
            required("fixedVolume", r.fixed_volume, number),
            required("maxSignalAgeSeconds", r.max_signal_age_seconds, integer),
            required("mappings", r.mappings, list_of(read_symbol_mapping)),
            optional("confirmation", r.confirmation, text),
            optional("requireStopLoss", r.require_stop_loss, boolean),
            optional("partialCloseFraction", r.partial_close_fraction, number),
        };
    });
}

Read<DiscoverRequest> read_discover_request(const Value& value)
{
    return read_with<DiscoverRequest>(value, "DiscoverRequest", [](DiscoverRequest& r) {
        return std::vector {
            optional("customPath", r.custom_path, text),
            optional("platform", r.platform, text),
        };
    });
}

Read<TerminalActionRequest> read_terminal_action_request(const Value& value)
{
    return read_with<TerminalActionRequest>(value, "TerminalActionRequest", [](TerminalActionRequest& r) {
        return std::vector {
            required("executablePath", r.executable_path, text),
            required("dataPath", r.data_path, text),
            required("displayName", r.display_name, text),
            required("portable", r.portable, boolean),
            optional_defaulted("platform", r.platform, text),
        };
    });
}

Read<InstallationIdRequest> read_installation_id_request(const Value& value)
{
    return read_with<InstallationIdRequest>(value, "InstallationIdRequest", [](InstallationIdRequest& r) {
        return std::vector {required("installationId", r.installation_id, text)};
    });
}

Read<AutoConnectRequest> read_auto_connect_request(const Value& value)
{
    return read_with<AutoConnectRequest>(value, "AutoConnectRequest", [](AutoConnectRequest& r) {
        return std::vector {
            required("executablePath", r.executable_path, text),
            required("dataPath", r.data_path, text),
            required("displayName", r.display_name, text),
            required("portable", r.portable, boolean),
            required("consentGranted", r.consent_granted, boolean),
            required("closeRunningTerminal", r.close_running_terminal, boolean),
            optional("chartSymbol", r.chart_symbol, text),
            optional_defaulted("platform", r.platform, text),
        };
    });
}

Read<OpenTerminalRequest> read_open_terminal_request(const Value& value)
{
    return read_with<OpenTerminalRequest>(value, "OpenTerminalRequest", [](OpenTerminalRequest& r) {
        return std::vector {
            required("executablePath", r.executable_path, text),
            required("dataPath", r.data_path, text),
            required("openDataFolder", r.open_data_folder, boolean),
        };
    });
}

}
