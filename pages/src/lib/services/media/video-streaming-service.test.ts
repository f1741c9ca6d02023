import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { streamConstraints, VideoStreamingService, type StreamingEnvironment } from './video-streaming-service';

class FakeTrack {
  stopped = false;
  constructor(readonly kind: 'video' | 'audio') {}
  stop() {
    this.stopped = true;
  }
}

class FakeStream {
  tracks = [new FakeTrack('video'), new FakeTrack('audio')];
  getTracks = () => this.tracks;
  getVideoTracks = () => this.tracks.filter((t) => t.kind === 'video');
  getAudioTracks = () => this.tracks.filter((t) => t.kind === 'audio');
}

type Listing = { kind: string; deviceId: string }[];
const LISTED: Listing = [
  { kind: 'audiooutput', deviceId: 'o1' },
  { kind: 'videoinput', deviceId: 'v1' },
  { kind: 'audioinput', deviceId: 'a1' },
  { kind: 'videoinput', deviceId: 'v2' }
];

function env(
  opts: { refuse?: boolean; noDevices?: boolean; doc?: Partial<Document>; listings?: Listing[] } = {}
) {
  const waits: number[] = [];
  let listed = 0;
  const logs: { event: string; props: Record<string, unknown> }[] = [];
  const errors: { error: unknown; options: Record<string, unknown> }[] = [];
  const requests: MediaStreamConstraints[] = [];
  const streams: FakeStream[] = [];
  let t = 100;
  const e: StreamingEnvironment = {
    mediaDevices: () =>
      opts.noDevices
        ? undefined
        : ({
            getUserMedia: async (c: MediaStreamConstraints) => {
              requests.push(c);
              if (opts.refuse) throw new DOMException('Permission denied', 'NotAllowedError');
              const s = new FakeStream();
              streams.push(s);
              return s as unknown as MediaStream;
            },
            enumerateDevices: async () => {
              const all = opts.listings ?? [LISTED];
              return all[Math.min(listed++, all.length - 1)] as MediaDeviceInfo[];
            }
          } as unknown as MediaDevices),
    document: () => opts.doc as Document | undefined,
    now: () => (t += 5),
    wait: async (ms) => {
      waits.push(ms);
    },
    log: (event, props) => logs.push({ event, props }),
    logError: (error, options) => errors.push({ error, options })
  };
  return { e, logs, errors, requests, streams, waits, listedTimes: () => listed };
}

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

describe('VideoStreamingService.startStream', () => {
  it('asks once for both devices with the fixed constraints and reports the opening', async () => {
    const h = env();
    const s = new VideoStreamingService(h.e);
    s.videoId = 'v1';
    s.audioId = 'a1';
    await s.startStream();
    expect(h.requests).toEqual([streamConstraints('v1', 'a1')]);
    expect(h.requests[0]).toEqual({
      video: { deviceId: 'v1', frameRate: 30, width: { ideal: 1280, max: 1280 }, height: { ideal: 720, max: 720 } },
      audio: { deviceId: 'a1', echoCancellation: true, noiseSuppression: true, channelCount: 1, sampleRate: 16000 }
    });
    expect(s.isStreaming).toBe(true);
    expect(s.videoTrack).toBe(h.streams[0].tracks[0]);
    expect(h.logs).toEqual([
      {
        event: 'operation_completed',
        props: { operation: 'video_streaming.start_stream', durationMs: 5, videoDeviceId: 'v1', audioDeviceId: 'a1' }
      }
    ]);
    // A second start changes nothing.
    await s.startStream();
    expect(h.requests).toHaveLength(1);
    expect(h.logs[1]).toEqual({
      event: 'operation_failed',
      props: { operation: 'video_streaming.start_stream', reason: 'stream_already_started' }
    });
    // dispose stops every track and forgets the ids.
    s.dispose();
    expect(h.streams[0].tracks.every((t) => t.stopped)).toBe(true);
    expect(s.stream).toBeNull();
    await expect(s.startStream()).rejects.toThrow('videoDeviceId not set');
  });

  it.each([
    [null, 'a1', 'videoDeviceId not set', 'missing_video_device_id'],
    ['v1', null, 'audioDeviceId not set', 'missing_audio_device_id']
  ])('fails without a device id (video %s, audio %s)', async (v, a, message, reason) => {
    const h = env();
    const s = new VideoStreamingService(h.e);
    s.videoId = v;
    s.audioId = a;
    await expect(s.startStream()).rejects.toThrow(message);
    expect(h.logs).toEqual([{ event: 'operation_failed', props: { operation: 'video_streaming.start_stream', reason } }]);
    expect(h.requests).toHaveLength(0);
  });

  it('a refused request completes without error, leaves no stream and clears the ids', async () => {
    const h = env({ refuse: true });
    const s = new VideoStreamingService(h.e);
    s.videoId = 'v1';
    s.audioId = 'a1';
    await s.startStream();
    expect(s.stream).toBeNull();
    expect(h.errors).toHaveLength(1);
    expect(h.errors[0].options).toEqual({
      tag: 'operation_failed',
      source: 'video_streaming.start_stream',
      durationMs: 5,
      videoDeviceId: 'v1',
      audioDeviceId: 'a1'
    });
    await expect(s.startStream()).rejects.toThrow('videoDeviceId not set');
  });
});

describe('VideoStreamingService static operations', () => {
  it('lists cameras and microphones in the web view order, dropping other kinds', async () => {
    const list = await VideoStreamingService.enumerateDevies(env().e);
    expect(list.video.map((d) => d.deviceId)).toEqual(['v1', 'v2']);
    expect(list.audio.map((d) => d.deviceId)).toEqual(['a1']);
  });

  it('reads a list without ids again until the ids arrive', async () => {
    const unnamed = LISTED.map((d) => ({ ...d, deviceId: '' }));
    const h = env({ listings: [unnamed, unnamed, LISTED] });
    const list = await VideoStreamingService.enumerateDevies(h.e);
    expect(list.video.map((d) => d.deviceId)).toEqual(['v1', 'v2']);
    expect(list.audio.map((d) => d.deviceId)).toEqual(['a1']);
    expect(h.waits).toEqual([250, 250]);
  });

  it('gives up on ids after about three seconds and leaves out the devices without one', async () => {
    const h = env({
      listings: [
        [
          { kind: 'videoinput', deviceId: '' },
          { kind: 'videoinput', deviceId: 'v2' },
          { kind: 'audioinput', deviceId: '' }
        ]
      ]
    });
    const list = await VideoStreamingService.enumerateDevies(h.e);
    expect(list.video.map((d) => d.deviceId)).toEqual(['v2']);
    expect(list.audio).toEqual([]);
    expect(h.listedTimes()).toBe(12);
    expect(h.waits.reduce((a, b) => a + b, 0)).toBe(2750);
  });

  it.each<[{ refuse?: boolean; noDevices?: boolean }, boolean, string | null]>([
    [{}, true, 'operation_completed'],
    [{ refuse: true }, false, null],
    [{ noDevices: true }, false, 'operation_failed']
  ])('testCameraMicAccess with %o gives %s', async (opts, granted, event) => {
    const h = env(opts);
    expect(await VideoStreamingService.testCameraMicAccess(h.e)).toBe(granted);
    expect(h.logs.map((l) => l.event)).toEqual(event ? [event] : []);
    if (granted) {
      expect(h.requests).toEqual([{ video: true, audio: true }]);
      expect(h.streams[0].tracks.every((t) => t.stopped)).toBe(true);
      expect(h.logs[0].props).toEqual({ operation: 'video_streaming.test_camera_mic_access', durationMs: 5, succeeded: true });
    }
    if (opts.noDevices) expect(h.logs[0].props.reason).toBe('media_devices_unavailable');
    if (opts.refuse) expect(h.errors[0].options.source).toBe('video_streaming.test_camera_mic_access');
  });

  it('destroy forgets the instance', () => {
    const a = VideoStreamingService.getInstance();
    VideoStreamingService.destroy();
    expect(VideoStreamingService.getInstance()).not.toBe(a);
  });
});

describe('VideoStreamingService.captureFrame', () => {
  function page(video: unknown, context: unknown, blob: Blob | null) {
    const drawn: unknown[][] = [];
    const canvas = {
      width: 0,
      height: 0,
      getContext: () => (context ? { drawImage: (...a: unknown[]) => drawn.push(a) } : null),
      toBlob: (cb: (b: Blob | null) => void, type: string, q: number) => {
        drawn.push([type, q]);
        cb(blob);
      }
    };
    const doc = { getElementById: (id: string) => (id === 'videoPreview' ? video : null), createElement: () => canvas };
    return { doc: doc as unknown as Document, canvas, drawn };
  }

  it.each([
    ['no preview element', null, true, new Blob(['x']), 'video_element_not_ready'],
    ['a preview without a frame', { readyState: 1 }, true, new Blob(['x']), 'video_element_not_ready'],
    ['no 2D context', { readyState: 2, videoWidth: 4, videoHeight: 3 }, false, new Blob(['x']), 'missing_canvas_context'],
    ['an encoder that gives nothing', { readyState: 4, videoWidth: 4, videoHeight: 3 }, true, null, 'canvas_to_blob_null']
  ])('%s gives null', async (_name, video, context, blob, reason) => {
    const p = page(video, context, blob);
    const h = env({ doc: p.doc });
    expect(await new VideoStreamingService(h.e).captureFrame()).toBeNull();
    expect(h.logs).toEqual([{ event: 'operation_failed', props: { operation: 'video_streaming.capture_frame', reason } }]);
  });

  it('draws the frame at the camera size and encodes PNG', async () => {
    const video = { readyState: 2, videoWidth: 1280, videoHeight: 720, clientWidth: 300 };
    const p = page(video, true, new Blob(['pngbytes']));
    const h = env({ doc: p.doc });
    const blob = await new VideoStreamingService(h.e).captureFrame();
    expect(blob?.size).toBe(8);
    expect([p.canvas.width, p.canvas.height]).toEqual([1280, 720]);
    expect(p.drawn).toEqual([[video, 0, 0, 1280, 720], ['image/png', 0.95]]);
    expect(h.logs).toEqual([
      { event: 'operation_completed', props: { operation: 'video_streaming.capture_frame', frameSizeBytes: 8 } }
    ]);
  });
});

describe('VideoStreamingService.startStream while the devices answer', () => {
  it.each<[string, (s: VideoStreamingService) => Promise<unknown>, number]>([
    ['destroyed before the devices answer', async (s) => s.dispose(), 0],
    ['stopped before the devices answer', async (s) => s.stopStream(), 0],
    ['started a second time meanwhile', (s) => s.startStream(), 1]
  ])('%s: no camera stream is left running unowned', async (_name, meanwhile, live) => {
    const h = env();
    const devices = h.e.mediaDevices()!;
    const answer = devices.getUserMedia.bind(devices);
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    h.e.mediaDevices = () => ({ getUserMedia: async (c: MediaStreamConstraints) => (await gate, answer(c)) }) as unknown as MediaDevices;
    const s = new VideoStreamingService(h.e);
    s.videoId = 'v1';
    s.audioId = 'a1';
    const first = s.startStream();
    const second = meanwhile(s);
    release();
    await Promise.all([first, second]);
    const running = h.streams.filter((st) => st.tracks.some((t) => !t.stopped));
    expect(running).toHaveLength(live);
    // The stream left running is the one the service holds.
    if (live) expect(s.stream).toBe(running[0]);
    else expect(s.isStreaming).toBe(false);
  });
});
