// The video bit rate of a recording, chosen once per start from the camera's resolution and
// frame rate and from the network hints of the web view.

export type ResolutionClass = 'sd' | 'hd' | 'fhd' | 'uhd';

export interface NetworkHints {
  effectiveType?: string;
  downlink?: number;
  rtt?: number;
  saveData?: boolean;
}

export interface BitrateDecision extends NetworkHints {
  bitrate: number;
  targetBitrate: number;
  minLegibleBitrate: number;
  maxCostBitrate: number;
  networkCapBitrate: number | null;
  resolutionClass: ResolutionClass;
  width: number;
  height: number;
  fps: number;
}

export interface TrackSettingsLike {
  width?: number;
  height?: number;
  frameRate?: number;
}

const CLASSES: { cls: ResolutionClass; maxPixels: number; target: number; legible: number; cost: number }[] = [
  { cls: 'sd', maxPixels: 640 * 480, target: 550000, legible: 350000, cost: 750000 },
  { cls: 'hd', maxPixels: 1280 * 720, target: 900000, legible: 650000, cost: 1250000 },
  { cls: 'fhd', maxPixels: 1920 * 1080, target: 1450000, legible: 1000000, cost: 2000000 },
  { cls: 'uhd', maxPixels: Infinity, target: 2100000, legible: 1250000, cost: 2800000 }
];

function dimension(value: number | undefined, fallback: number): number {
  if (typeof value !== 'number' || !Number.isFinite(value) || value <= 0) return fallback;
  return Math.max(1, Math.floor(value));
}

/** Half-up rounding to an integer. */
const round = (n: number) => Math.floor(n + 0.5);

/** The network hints the web view gives (Network Information), each absent when not given. */
export function readNetworkHints(nav: unknown = typeof navigator === 'undefined' ? undefined : navigator): NetworkHints {
  const connection = (nav as { connection?: Record<string, unknown> } | undefined)?.connection;
  if (!connection) return {};
  const hints: NetworkHints = {};
  if (typeof connection.effectiveType === 'string') hints.effectiveType = connection.effectiveType;
  if (typeof connection.downlink === 'number') hints.downlink = connection.downlink;
  if (typeof connection.rtt === 'number') hints.rtt = connection.rtt;
  if (typeof connection.saveData === 'boolean') hints.saveData = connection.saveData;
  return hints;
}

export function getAdaptiveBitrate(settings: TrackSettingsLike = {}, hints: NetworkHints = {}): BitrateDecision {
  const width = dimension(settings.width, 1280);
  const height = dimension(settings.height, 720);
  const fps = dimension(settings.frameRate, 25);
  const pixels = width * height;
  const klass = CLASSES.find((c) => pixels <= c.maxPixels) ?? CLASSES[CLASSES.length - 1];

  let target = klass.target;
  if (fps > 30) target *= 1.15;
  else if (fps < 20) target *= 0.9;

  let cap = Infinity;
  const lower = (value: number) => (cap = Math.min(cap, value));
  if (hints.saveData) lower(600000);
  else if (hints.effectiveType === 'slow-2g' || hints.effectiveType === '2g') lower(450000);
  else if (hints.effectiveType === '3g') lower(850000);
  else if (hints.effectiveType === '4g') lower(2400000);
  if (typeof hints.downlink === 'number' && !Number.isNaN(hints.downlink)) {
    const d = hints.downlink;
    if (d < 1) lower(450000);
    else if (d < 2) lower(750000);
    else if (d < 4) lower(1200000);
    else lower(Math.max(1600000, d * 350000));
  }
  if (typeof hints.rtt === 'number' && hints.rtt > 350) lower(850000);

  let rate = Math.min(target, klass.cost, cap);
  const floor = klass.legible * (hints.saveData ? 0.8 : 1);
  if (rate < floor) {
    rate = Math.min(floor, klass.cost);
    if (Number.isFinite(cap)) rate = Math.min(rate, Math.max(300000, cap));
  }

  const decision: BitrateDecision = {
    bitrate: round(rate),
    targetBitrate: round(target),
    minLegibleBitrate: round(klass.legible),
    maxCostBitrate: round(klass.cost),
    networkCapBitrate: Number.isFinite(cap) ? round(cap) : null,
    resolutionClass: klass.cls,
    width,
    height,
    fps
  };
  if (hints.effectiveType !== undefined) decision.effectiveType = hints.effectiveType;
  if (hints.downlink !== undefined) decision.downlink = hints.downlink;
  if (hints.rtt !== undefined) decision.rtt = hints.rtt;
  if (hints.saveData !== undefined) decision.saveData = hints.saveData;
  return decision;
}
