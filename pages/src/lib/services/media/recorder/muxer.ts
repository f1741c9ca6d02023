// The WebM muxer over WebCodecs, as the recorder uses it: one output per chunk with a video and
// an optional audio source on camera and microphone tracks. The output keeps every byte the
// muxer has written so far, so that a chunk whose encoder fails can still be handed on.
import {
  MediaStreamAudioTrackSource,
  Output,
  StreamTarget,
  WebMOutputFormat,
  canEncodeAudio,
  type StreamTargetChunk
} from 'mediabunny';
import { CameraSource } from './camera-source';

export interface MuxSource {
  pause(): void;
  resume(): void;
  /** Rejects when the source's encoding fails. */
  readonly errorPromise: Promise<void>;
}

export interface MuxOutput {
  addVideoTrack(source: MuxSource, options: { frameRate: number }): void;
  addAudioTrack(source: MuxSource): void;
  start(): Promise<void>;
  finalize(): Promise<void>;
  cancel(): Promise<void>;
  /** The file's bytes as written so far: the whole file once finalized. */
  bytes(): Uint8Array;
}

export interface ChunkMuxer {
  createOutput(): MuxOutput;
  videoSource(
    track: MediaStreamTrack,
    config: { codec: 'vp8'; bitrate: number; keyFrameInterval: number },
    options: { frameRate: number }
  ): MuxSource;
  audioSource(track: MediaStreamTrack, config: { codec: 'opus'; bitrate: number }): MuxSource;
  canEncodeAudio(
    codec: 'opus',
    options: { sampleRate: number; numberOfChannels: number; bitrate: number }
  ): Promise<boolean>;
}

/** A growing in-memory file written at positions (the muxer goes back to fill in sizes). */
class ByteSink {
  private data = new Uint8Array(1 << 20);
  private length = 0;

  write({ data, position }: StreamTargetChunk): void {
    const end = position + data.length;
    if (end > this.data.length) {
      const grown = new Uint8Array(Math.max(end, this.data.length * 2));
      grown.set(this.data.subarray(0, this.length));
      this.data = grown;
    }
    this.data.set(data, position);
    this.length = Math.max(this.length, end);
  }

  bytes(): Uint8Array {
    return this.data.slice(0, this.length);
  }
}

/** A WebM output written into memory, as each chunk is written; `bytes` are those written so far. */
export function webmOutputInMemory(): { output: Output; bytes(): Uint8Array } {
  const sink = new ByteSink();
  const target = new StreamTarget(new WritableStream<StreamTargetChunk>({ write: (chunk) => sink.write(chunk) }));
  return { output: new Output({ format: new WebMOutputFormat(), target }), bytes: () => sink.bytes() };
}

export const webmMuxer: ChunkMuxer = {
  createOutput() {
    const { output, bytes } = webmOutputInMemory();
    // The camera takes frames once the output runs, and stops before it is closed.
    const cameras: CameraSource[] = [];
    const stopCameras = () => cameras.forEach((camera) => camera.stop());
    return {
      addVideoTrack: (source, options) => {
        const camera = source as CameraSource;
        cameras.push(camera);
        output.addVideoTrack(camera.source, options);
      },
      addAudioTrack: (source) => output.addAudioTrack(source as MediaStreamAudioTrackSource),
      start: async () => {
        await output.start();
        cameras.forEach((camera) => camera.start(output));
      },
      finalize: () => {
        stopCameras();
        return output.finalize();
      },
      cancel: () => {
        stopCameras();
        return output.cancel();
      },
      bytes
    };
  },
  videoSource: (track, config, options) => new CameraSource(track, config, options.frameRate),
  audioSource: (track, config) => new MediaStreamAudioTrackSource(track as MediaStreamAudioTrack, config),
  canEncodeAudio: (codec, options) => canEncodeAudio(codec, options)
};
