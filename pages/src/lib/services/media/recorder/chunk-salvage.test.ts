// A chunk whose encoder failed is handed on as what its muxer had written, made into a whole file.
// Every way such a chunk is cut, over the real muxer's bytes of real VP8 and Opus (made by ffmpeg),
// must read cleanly in ffmpeg: no error at all, the tracks once each, and the duration of what
// it holds.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  ALL_FORMATS,
  BufferSource,
  EncodedAudioPacketSource,
  EncodedPacketSink,
  EncodedVideoPacketSource,
  Input,
  type EncodedPacket
} from 'mediabunny';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { salvageWebmChunk } from '$lib/media/webm';
import { webmOutputInMemory } from './muxer';

let work: string;
let video: { packets: EncodedPacket[]; config: VideoDecoderConfig };
let audio: { packets: EncodedPacket[]; config: AudioDecoderConfig };

// ffmpeg encodes the source (seconds of work, more on a loaded machine); every case runs ffmpeg and
// ffprobe again: their limits fit that work.
beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), 'chunk-salvage-'));
  const source = join(work, 'source.webm');
  // 3 s of camera-like VP8 (a key frame every second) and Opus, as the recorder encodes them.
  const made = spawnSync('ffmpeg', [
    '-v', 'error', '-f', 'lavfi', '-i', 'testsrc=size=160x120:rate=25', '-f', 'lavfi', '-i', 'sine=sample_rate=48000',
    '-t', '3', '-c:v', 'libvpx', '-g', '25', '-b:v', '200k', '-c:a', 'libopus', source
  ], { encoding: 'utf8' });
  if (made.status !== 0) throw new Error(`ffmpeg could not make the source: ${made.stderr}`);
  const input = new Input({ source: new BufferSource(readFileSync(source)), formats: ALL_FORMATS });
  const read = async <T>(track: { getDecoderConfig(): Promise<T | null> } | null) => {
    const packets: EncodedPacket[] = [];
    for await (const packet of new EncodedPacketSink(track as never).packets()) packets.push(packet);
    return { packets, config: (await track!.getDecoderConfig())! };
  };
  video = await read(await input.getPrimaryVideoTrack());
  audio = await read(await input.getPrimaryAudioTrack());
}, 3 * 60000);

afterAll(() => {
  if (work) rmSync(work, { recursive: true, force: true });
});

/** The muxer's bytes after `seconds` of packets (before it is finalized), and once finalized. */
async function mux(seconds: number, withAudio: boolean) {
  const { output, bytes } = webmOutputInMemory();
  const videoSource = new EncodedVideoPacketSource('vp8');
  const audioSource = new EncodedAudioPacketSource('opus');
  output.addVideoTrack(videoSource, { frameRate: 25 });
  if (withAudio) output.addAudioTrack(audioSource);
  await output.start();
  const packets = [
    ...video.packets.map((packet, i) => ({ packet, add: () => videoSource.add(packet, i === 0 ? { decoderConfig: video.config } : undefined) })),
    ...(withAudio
      ? audio.packets.map((packet, i) => ({ packet, add: () => audioSource.add(packet, i === 0 ? { decoderConfig: audio.config } : undefined) }))
      : [])
  ].filter(({ packet }) => packet.timestamp < seconds);
  for (const { add } of packets.sort((a, b) => a.packet.timestamp - b.packet.timestamp)) await add();
  const beforeFinalize = bytes();
  await output.finalize();
  return { beforeFinalize, finalized: bytes() };
}

/** What ffmpeg and ffprobe make of a file: every error line, the streams, the duration and where its last packet ends. */
function read(file: string) {
  const decoded = spawnSync('ffmpeg', ['-v', 'error', '-i', file, '-f', 'null', '-'], { encoding: 'utf8' });
  const probed = spawnSync(
    'ffprobe',
    ['-v', 'error', '-show_entries', 'format=duration:stream=codec_name:packet=pts_time,duration_time', '-of', 'json', file],
    { encoding: 'utf8' }
  );
  const json = JSON.parse(probed.stdout || '{}');
  const packets: { pts_time: string; duration_time?: string }[] = json.packets ?? [];
  return {
    errors: `${decoded.stderr}${probed.stderr}`.trim(),
    codecs: (json.streams ?? []).map((s: { codec_name: string }) => s.codec_name),
    duration: Number(json.format?.duration),
    lastPacketEnd: Math.max(...packets.map((p) => Number(p.pts_time) + Number(p.duration_time ?? 0)))
  };
}

describe('a salvaged chunk of the real muxer', () => {
  it.each<[string, () => Promise<Uint8Array>, string[]]>([
    ['cut before the muxer finalized it', async () => (await mux(3, true)).beforeFinalize, ['vp8', 'opus']],
    ['cut before finalizing, video only', async () => (await mux(3, false)).beforeFinalize, ['vp8']],
    ['cut in its second second, one cluster written', async () => (await mux(1.5, true)).beforeFinalize, ['vp8', 'opus']],
    ['cut inside a cluster being written', async () => (await mux(3, true)).beforeFinalize.slice(0, -100), ['vp8', 'opus']],
    ['finalized, then flagged failed', async () => (await mux(3, true)).finalized, ['vp8', 'opus']]
  ])('%s: reads without an error, with its tracks once and its duration', async (name, cut, codecs) => {
    const salvaged = salvageWebmChunk(await cut());
    expect(salvaged).not.toBeNull();
    const file = join(work, `${name.replace(/\W+/g, '-')}.webm`);
    writeFileSync(file, salvaged!);
    const result = read(file);
    expect(result.errors).toBe('');
    expect(result.codecs).toEqual(codecs);
    // The duration is known (players can seek) and is where the last packet kept ends.
    expect(result.duration).toBeGreaterThan(0.9);
    expect(Math.abs(result.duration - result.lastPacketEnd)).toBeLessThan(0.05);
  }, 2 * 60000);
});
