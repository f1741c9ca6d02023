// The one owner of the pages' camera-and-microphone stream: device list,
// permission test, the stream of the chosen devices, and PNG snapshots of the
// camera preview ("videoPreview").
import { TelemetryEvent, TelemetryService } from '$lib/services/telemetry';
import { CameraPicture } from './camera-picture';

export const PREVIEW_ELEMENT_ID = 'videoPreview';

export interface DeviceList {
  video: MediaDeviceInfo[];
  audio: MediaDeviceInfo[];
}

/** What the service needs of the page; the browser's own objects by default. */
export interface StreamingEnvironment {
  mediaDevices(): MediaDevices | undefined;
  document(): Document | undefined;
  now(): number;
  wait(ms: number): Promise<void>;
  log(event: string, properties: Record<string, unknown>): void;
  logError(error: unknown, options: Record<string, unknown>): void;
}

const browserEnvironment: StreamingEnvironment = {
  mediaDevices: () => (typeof navigator === 'undefined' ? undefined : navigator.mediaDevices),
  document: () => (typeof document === 'undefined' ? undefined : document),
  now: () => performance.now(),
  wait: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
  log: (event, properties) => TelemetryService.getInstance().log(event, properties),
  logError: (error, options) => TelemetryService.getInstance().logError(error, options)
};

/** The constraints of the one stream request (video and audio together). */
export function streamConstraints(videoDeviceId: string, audioDeviceId: string): MediaStreamConstraints {
  return {
    video: {
      deviceId: videoDeviceId,
      frameRate: 30,
      width: { ideal: 1280, max: 1280 },
      height: { ideal: 720, max: 720 }
    },
    audio: {
      deviceId: audioDeviceId,
      echoCancellation: true,
      noiseSuppression: true,
      channelCount: 1,
      sampleRate: 16000
    }
  };
}

const START = 'video_streaming.start_stream';
const TEST_ACCESS = 'video_streaming.test_camera_mic_access';
const CAPTURE = 'video_streaming.capture_frame';
/** How often, and how far apart, a device list without ids is read again. */
const ID_ATTEMPTS = 12;
const ID_RETRY_MS = 250;

export class VideoStreamingService {
  private static instance: VideoStreamingService | undefined;
  /** The environment of instances made from now on (tests swap it). */
  static environment: StreamingEnvironment = browserEnvironment;

  private mediaStream: MediaStream | null = null;
  private videoDeviceId: string | null = null;
  private audioDeviceId: string | null = null;
  /** The start whose devices have not answered yet; a second start joins it. */
  private starting: Promise<void> | undefined;
  /** Rises with every stop: a start that answers after one gives its stream up. */
  private generation = 0;

  constructor(private readonly env: StreamingEnvironment = VideoStreamingService.environment) {}

  static getInstance(): VideoStreamingService {
    VideoStreamingService.instance ??= new VideoStreamingService();
    return VideoStreamingService.instance;
  }

  static destroy(): void {
    VideoStreamingService.instance?.dispose();
    VideoStreamingService.instance = undefined;
  }

  /**
   * Cameras and microphones. Right after access was granted the engine may
   * still list them without ids (as it does before any grant); such a list is
   * read again for a short while, and a device that never gets an id is left
   * out, since it could not be chosen.
   */
  static async enumerateDevies(env: StreamingEnvironment = VideoStreamingService.environment): Promise<DeviceList> {
    const isInput = (d: MediaDeviceInfo) => d.kind === 'videoinput' || d.kind === 'audioinput';
    let devices: MediaDeviceInfo[] = [];
    for (let attempt = 0; attempt < ID_ATTEMPTS; attempt++) {
      if (attempt > 0) await env.wait(ID_RETRY_MS);
      devices = ((await env.mediaDevices()?.enumerateDevices()) ?? []).filter(isInput);
      if (devices.every((d) => d.deviceId !== '')) break;
    }
    const named = devices.filter((d) => d.deviceId !== '');
    return {
      video: named.filter((d) => d.kind === 'videoinput'),
      audio: named.filter((d) => d.kind === 'audioinput')
    };
  }

  static async testCameraMicAccess(env: StreamingEnvironment = VideoStreamingService.environment): Promise<boolean> {
    const devices = env.mediaDevices();
    if (!devices || typeof devices.getUserMedia !== 'function') {
      env.log(TelemetryEvent.OPERATION_FAILED, { operation: TEST_ACCESS, reason: 'media_devices_unavailable' });
      return false;
    }
    const started = env.now();
    try {
      const stream = await devices.getUserMedia({ video: true, audio: true });
      stream.getTracks().forEach((t) => t.stop());
      env.log(TelemetryEvent.OPERATION_COMPLETED, {
        operation: TEST_ACCESS,
        durationMs: env.now() - started,
        succeeded: true
      });
      return true;
    } catch (error) {
      console.error('Access to media devices denied', error);
      env.logError(error, { tag: TelemetryEvent.OPERATION_FAILED, source: TEST_ACCESS, durationMs: env.now() - started });
      return false;
    }
  }

  set videoId(id: string | null) {
    this.videoDeviceId = id;
  }

  set audioId(id: string | null) {
    this.audioDeviceId = id;
  }

  clearDevicesId(): void {
    this.videoDeviceId = null;
    this.audioDeviceId = null;
  }

  get stream(): MediaStream | null {
    return this.mediaStream;
  }

  get isStreaming(): boolean {
    return this.mediaStream !== null;
  }

  get videoTrack(): MediaStreamTrack | null {
    return this.mediaStream?.getVideoTracks()[0] ?? null;
  }

  get audioTrack(): MediaStreamTrack | null {
    return this.mediaStream?.getAudioTracks()[0] ?? null;
  }

  startStream(): Promise<void> {
    if (this.starting) return this.starting;
    const start = this.openStream().finally(() => {
      if (this.starting === start) this.starting = undefined;
    });
    this.starting = start;
    return start;
  }

  private async openStream(): Promise<void> {
    if (this.mediaStream) {
      console.error('MediaStream already set');
      this.env.log(TelemetryEvent.OPERATION_FAILED, { operation: START, reason: 'stream_already_started' });
      return;
    }
    if (!this.videoDeviceId) {
      this.env.log(TelemetryEvent.OPERATION_FAILED, { operation: START, reason: 'missing_video_device_id' });
      throw new Error('videoDeviceId not set');
    }
    if (!this.audioDeviceId) {
      this.env.log(TelemetryEvent.OPERATION_FAILED, { operation: START, reason: 'missing_audio_device_id' });
      throw new Error('audioDeviceId not set');
    }
    const videoDeviceId = this.videoDeviceId;
    const audioDeviceId = this.audioDeviceId;
    const started = this.env.now();
    const generation = this.generation;
    try {
      const devices = this.env.mediaDevices();
      if (!devices) throw new Error('media devices unavailable');
      const stream = await devices.getUserMedia(streamConstraints(videoDeviceId, audioDeviceId));
      if (generation !== this.generation) {
        // Stopped or destroyed while the devices answered: nobody owns this stream.
        stream.getTracks().forEach((t) => t.stop());
        this.env.log(TelemetryEvent.OPERATION_FAILED, { operation: START, reason: 'stopped_while_starting' });
        return;
      }
      this.mediaStream = stream;
      this.env.log(TelemetryEvent.OPERATION_COMPLETED, {
        operation: START,
        durationMs: this.env.now() - started,
        videoDeviceId,
        audioDeviceId
      });
    } catch (error) {
      console.error('Access to media devices denied', error);
      this.env.logError(error, {
        tag: TelemetryEvent.OPERATION_FAILED,
        source: START,
        durationMs: this.env.now() - started,
        videoDeviceId,
        audioDeviceId
      });
      this.stopStream();
      this.clearDevicesId();
    }
  }

  stopStream(): void {
    this.generation++;
    this.mediaStream?.getVideoTracks().forEach((t) => t.stop());
    this.mediaStream?.getAudioTracks().forEach((t) => t.stop());
    this.mediaStream = null;
  }

  dispose(): void {
    this.stopStream();
    this.clearDevicesId();
  }

  /** A PNG of the preview's current frame at the camera's own size, or null (never fails). */
  async captureFrame(): Promise<Blob | null> {
    const doc = this.env.document();
    const video = doc?.getElementById(PREVIEW_ELEMENT_ID) as HTMLVideoElement | null | undefined;
    if (!doc || !video || !(video.readyState >= 2)) {
      console.error('Video element not found or not ready for capture.');
      this.env.log(TelemetryEvent.OPERATION_FAILED, { operation: CAPTURE, reason: 'video_element_not_ready' });
      return null;
    }
    const canvas = doc.createElement('canvas');
    canvas.width = video.videoWidth;
    canvas.height = video.videoHeight;
    const context = canvas.getContext('2d');
    if (!context) {
      console.error('Could not get 2d context from canvas.');
      this.env.log(TelemetryEvent.OPERATION_FAILED, { operation: CAPTURE, reason: 'missing_canvas_context' });
      return null;
    }
    // Copied from the frame, never drawn from the video (see camera-picture.ts).
    if (!(await new CameraPicture(doc).draw(video, context, canvas.width, canvas.height))) {
      console.error('Video element not found or not ready for capture.');
      this.env.log(TelemetryEvent.OPERATION_FAILED, { operation: CAPTURE, reason: 'video_element_not_ready' });
      return null;
    }
    const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, 'image/png', 0.95));
    if (!blob) {
      console.error('Canvas toBlob returned null.');
      this.env.log(TelemetryEvent.OPERATION_FAILED, { operation: CAPTURE, reason: 'canvas_to_blob_null' });
      return null;
    }
    this.env.log(TelemetryEvent.OPERATION_COMPLETED, { operation: CAPTURE, frameSizeBytes: blob.size });
    return blob;
  }
}
