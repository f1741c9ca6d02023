// The pages' one webcam recorder: a facade over a VideoRecorderCore.
import type { Observable } from 'rxjs';
import { TelemetryService } from '$lib/services/telemetry/telemetry-service';
import type { RecorderEventRecord } from './recorder-event';
import { VideoRecorderCore } from './video-recorder-core';

export class VideoRecorder {
  private static instance: VideoRecorder | undefined;

  private constructor(private readonly core: VideoRecorderCore) {}

  static getInstance(): VideoRecorder {
    VideoRecorder.instance ??= new VideoRecorder(new VideoRecorderCore({ telemetry: TelemetryService.getInstance() }));
    return VideoRecorder.instance;
  }

  /** Disposes the core (a run is asked to stop, the event stream completes) and forgets the instance. */
  static destroy(): void {
    VideoRecorder.instance?.core.dispose();
    VideoRecorder.instance = undefined;
  }

  get onRecorderEvents(): Observable<RecorderEventRecord> {
    return this.core.onRecorderEvents;
  }

  get recorderId(): string {
    return this.core.recorderId;
  }

  startRecording(stream: MediaStream | null | undefined): Promise<void> {
    return this.core.startRecording(stream);
  }

  stopRecording(): Promise<void> {
    return this.core.stopRecording();
  }

  pauseRecording(): void {
    this.core.pauseRecording();
  }

  resumeRecording(): void {
    this.core.resumeRecording();
  }

  get recorderState(): string | undefined {
    return this.core.recorderState;
  }

  get isRecording(): boolean {
    return this.core.isRecording;
  }

  get recordInProgress(): boolean {
    return this.core.recordInProgress;
  }
}
