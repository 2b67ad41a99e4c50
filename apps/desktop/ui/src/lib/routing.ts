// Wrappers of the routing settings commands.

import { withErrorObject } from './errors';
import { invoke } from './transport';

export interface SymbolMapping {
  providerSymbol: string;
  brokerSymbol: string;
  volumeMin: number | null;
  volumeMax: number | null;
  volumeStep: number | null;
}

export interface RoutingDestinationSummary {
  destinationId: string;
  destinationType: string;
  platformName: string;
  label: string;
  terminalId: string | null;
  accountLogin: string;
  broker: string;
  connected: boolean;
  enabled: boolean;
  volumeMultiplier: number;
  fixedVolume: number | null;
  effectiveVolume: number;
}

export interface RoutingTerminalSummary {
  id: string;
  platformName: string;
  displayName: string;
  accountLogin: string;
  broker: string;
  connected: boolean;
}

export interface RoutingSettings {
  enabled: boolean;
  terminalId: string | null;
  destinations: RoutingDestinationSummary[];
  sizingMode: string;
  fixedVolume: number;
  maxSignalAgeSeconds: number;
  mappings: SymbolMapping[];
  terminals: RoutingTerminalSummary[];
  enableConfirmation: string;
  requireStopLoss: boolean;
  partialCloseFraction: number;
}

export interface RoutingDestinationRequest {
  destinationId: string | null;
  terminalId: string | null;
  enabled: boolean;
  volumeMultiplier: number;
  fixedVolume: number | null;
}

export interface RoutingSettingsRequest {
  enabled: boolean;
  terminalId: string | null;
  destinations: RoutingDestinationRequest[];
  fixedVolume: number;
  maxSignalAgeSeconds: number;
  mappings: SymbolMapping[];
  confirmation: string | null;
  requireStopLoss: boolean;
  partialCloseFraction: number;
}

export const getRoutingSettings = () => invoke<RoutingSettings>('get_routing_settings');

// The Routing screen reads the failure's message, so a plain-text rejection becomes an error object.
export const setRoutingSettings = (request: RoutingSettingsRequest) =>
  withErrorObject(invoke<RoutingSettings>('set_routing_settings', request));
