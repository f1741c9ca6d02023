// Payload functions: one per catalogue event that has a fixed payload. Each
// sends through the service's `log`, so the envelope comes first.
import { normalizeError } from './errors';
import { TelemetryEvent } from './events';
import { TelemetryService } from './telemetry-service';

type Props = Record<string, unknown>;

interface Named {
  id?: string;
  nombre?: string;
}

export interface TrackedApplication extends Named {
  institucion?: Named | null;
}

export interface TrackedStage extends Named {
  completada?: boolean;
}

export interface TrackedDocument extends Named {}

export interface TrackedFile {
  name: string;
  size: number;
  type: string;
}

export interface TrackedStorageError {
  errorName?: string;
  errorCode?: string;
  statusCode?: number;
}

export interface TrackedApplicantExam {
  id?: string;
  idEstado?: string;
  configuracionExamen?: Named | null;
}

const log = (event: string, props: Props) => TelemetryService.getInstance().log(event, props);

function fileProps(file: TrackedFile | undefined | null): Props {
  if (!file) return {};
  return { fileName: file.name, fileSize: file.size, fileType: file.type };
}

export const TelemetryEvents = {
  trackOperationCompleted({ operation, durationMs, context }: { operation: string; durationMs: number; context?: Props }) {
    log(TelemetryEvent.OPERATION_COMPLETED, { operation, durationMs, ...context });
  },

  trackOperationFailed({
    operation,
    durationMs,
    error,
    context
  }: {
    operation: string;
    durationMs: number;
    error: unknown;
    context?: Props;
  }) {
    log(TelemetryEvent.OPERATION_FAILED, { operation, durationMs, ...normalizeError(error), ...context });
  },

  trackApplicationsLoaded(applications: TrackedApplication[]) {
    log(TelemetryEvent.APPLICATIONS_LOADED, {
      total: applications.length,
      applications: applications.map((a) => ({ id: a.id, name: a.nombre }))
    });
  },

  trackApplicationSelected(application: TrackedApplication) {
    log(TelemetryEvent.APPLICATION_SELECTED, {
      idAplicacion: application.id,
      idInstitucion: application.institucion?.id,
      aplicacion: application.nombre,
      institucion: application.institucion?.nombre
    });
  },

  trackApplicationStagesLoaded(stages: TrackedStage[]) {
    log(TelemetryEvent.APPLICATION_STAGES_LOADED, {
      total: stages.length,
      completed: stages.filter((s) => s.completada === true).length,
      stages: stages.map((s) => ({ id: s.id, name: s.nombre, completed: s.completada }))
    });
  },

  trackApplicationStageOpened(stageId: string, completed: boolean) {
    log(TelemetryEvent.APPLICATION_STAGE_OPENED, { stageId, completed });
  },

  trackApplicationStageCompleted(stageId: string) {
    log(TelemetryEvent.APPLICATION_STAGE_COMPLETED, { stageId });
  },

  trackSystemCheckOpened(hasCachedSelection: boolean) {
    log(TelemetryEvent.SYSTEM_CHECK_OPENED, { hasCachedSelection });
  },

  trackSystemCheckDevicesDetected(
    videoDevices: number,
    audioDevices: number,
    videoDeviceLabels: string[],
    audioDeviceLabels: string[]
  ) {
    log(TelemetryEvent.SYSTEM_CHECK_DEVICES_DETECTED, {
      videoDevices,
      audioDevices,
      videoDeviceLabels,
      audioDeviceLabels
    });
  },

  trackSystemCheckDeviceSelected(kind: string, deviceId: string) {
    log(TelemetryEvent.SYSTEM_CHECK_DEVICE_SELECTED, { kind, deviceId });
  },

  trackSystemCheckTestCompleted(test: string, succeeded: boolean) {
    log(TelemetryEvent.SYSTEM_CHECK_TEST_COMPLETED, { test, succeeded });
  },

  trackSystemCheckCompleted(properties: Props) {
    log(TelemetryEvent.SYSTEM_CHECK_COMPLETED, properties);
  },

  trackDocumentUploadStarted(document: TrackedDocument, file: TrackedFile) {
    log(TelemetryEvent.DOCUMENT_UPLOAD_STARTED, {
      documentId: document.id,
      documentName: document.nombre,
      ...fileProps(file)
    });
  },

  trackDocumentUploadCompleted(document: TrackedDocument, file: TrackedFile, durationMs: number) {
    log(TelemetryEvent.DOCUMENT_UPLOAD_COMPLETED, {
      documentId: document.id,
      documentName: document.nombre,
      ...fileProps(file),
      durationMs
    });
  },

  trackDocumentUploadFailed(
    document: TrackedDocument,
    file: TrackedFile | undefined | null,
    errorMessage: string,
    storageError?: TrackedStorageError | null
  ) {
    log(TelemetryEvent.DOCUMENT_UPLOAD_FAILED, {
      documentId: document.id,
      documentName: document.nombre,
      ...fileProps(file),
      errorMessage,
      awsErrorName: storageError?.errorName,
      awsErrorCode: storageError?.errorCode,
      awsStatusCode: storageError?.statusCode
    });
  },

  trackExamsLoaded(exams: TrackedApplicantExam[]) {
    log(TelemetryEvent.EXAMS_LOADED, { total: exams.length, statuses: exams.map((e) => e.idEstado) });
  },

  trackExamStartRequested(exam: TrackedApplicantExam, options: { viaPreflight?: boolean } = {}) {
    log(TelemetryEvent.EXAM_START_REQUESTED, {
      idAplicanteExamen: exam.id,
      examId: exam.configuracionExamen?.id,
      examName: exam.configuracionExamen?.nombre,
      viaPreflight: options.viaPreflight ?? false
    });
  },

  trackExamStarted(properties: Props) {
    log(TelemetryEvent.EXAM_STARTED, properties);
  },

  trackExamFinished(reason: string, properties: Props) {
    log(TelemetryEvent.EXAM_FINISHED, { ...properties, reason });
  },

  trackExamTimeExpired(properties: Props) {
    log(TelemetryEvent.EXAM_TIME_EXPIRED, properties);
  },

  trackExamBlocked(properties: Props) {
    log(TelemetryEvent.EXAM_BLOCKED, properties);
  },

  trackExamQuestionNavigated(properties: Props) {
    log(TelemetryEvent.EXAM_QUESTION_NAVIGATED, properties);
  },

  trackExamAnswerRecorded(properties: Props) {
    log(TelemetryEvent.EXAM_ANSWER_RECORDED, properties);
  }
};
