import { describe, expect, it } from 'vitest';
import { getAdaptiveBitrate, type NetworkHints, type TrackSettingsLike } from './bitrate';
import { inferCodecsFromMimeType } from './codecs';

describe('getAdaptiveBitrate', () => {
  it.each<[string, TrackSettingsLike, NetworkHints, number, string]>([
    ['720p30, no hints', { width: 1280, height: 720, frameRate: 30 }, {}, 900000, 'hd'],
    ['720p30, downlink 1.5', { width: 1280, height: 720, frameRate: 30 }, { downlink: 1.5 }, 750000, 'hd'],
    ['720p30, saveData', { width: 1280, height: 720, frameRate: 30 }, { saveData: true }, 600000, 'hd'],
    ['720p30, rtt 400', { width: 1280, height: 720, frameRate: 30 }, { rtt: 400 }, 850000, 'hd'],
    ['720p30, 2g', { width: 1280, height: 720, frameRate: 30 }, { effectiveType: '2g' }, 450000, 'hd'],
    ['720p60', { width: 1280, height: 720, frameRate: 60 }, {}, 1035000, 'hd'],
    ['480p15', { width: 640, height: 480, frameRate: 15 }, {}, 495000, 'sd'],
    ['1080p30 on 4g, downlink 10', { width: 1920, height: 1080, frameRate: 30 }, { effectiveType: '4g', downlink: 10 }, 1450000, 'fhd'],
    ['no settings', {}, {}, 900000, 'hd'],
    ['720p, downlink 0.5 (cap under the legible floor)', { width: 1280, height: 720 }, { downlink: 0.5 }, 450000, 'hd'],
    ['4K', { width: 3840, height: 2160, frameRate: 30 }, {}, 2100000, 'uhd']
  ])('%s', (_name, settings, hints, bitrate, cls) => {
    const d = getAdaptiveBitrate(settings, hints);
    expect(d.bitrate).toBe(bitrate);
    expect(d.resolutionClass).toBe(cls);
  });

  it('reports the raw hints and an unbounded cap as null', () => {
    expect(getAdaptiveBitrate({}, {})).toMatchObject({ networkCapBitrate: null, width: 1280, height: 720, fps: 25 });
    expect(getAdaptiveBitrate({}, {})).not.toHaveProperty('effectiveType');
    expect(getAdaptiveBitrate({}, { downlink: 0.5, rtt: 50 })).toMatchObject({ networkCapBitrate: 450000, downlink: 0.5, rtt: 50 });
  });
});

describe('inferCodecsFromMimeType', () => {
  it.each<[string | null, string | null, string | null]>([
    [null, null, null],
    ['video/webm;codecs=vp8', 'vp8', null],
    ['video/webm;codecs=vp8,opus', 'vp8', 'opus'],
    ['video/webm; codecs="vp9, opus"', 'vp9', 'opus'],
    ['video/webm', 'vp8', null],
    ['video/mp4;codecs=avc1.42E01E,mp4a.40.2', 'avc1.42e01e', 'mp4a.40.2'],
    ['video/mp4', 'h264', null],
    ['audio/webm;codecs=opus', 'vp8', 'opus'],
    ['image/png', null, null]
  ])('%s', (type, video, audio) => {
    expect(inferCodecsFromMimeType(type)).toEqual({ videoCodec: video, audioCodec: audio });
  });
});
