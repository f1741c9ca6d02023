// The stage list as the stages page shows it: the device-check stage takes its
// completion from the stored device check, whatever the server says.
import { StageId, type EtapaAplicacion } from '$lib/services/data/types';

export function withDeviceCheck(stages: EtapaAplicacion[], deviceCheckDone: boolean): EtapaAplicacion[] {
  return stages.map((stage) =>
    stage.id === StageId.CONFIG_SYSTEM ? { ...stage, completada: deviceCheckDone } : { ...stage }
  );
}

/** Where a stage's "Completar" leads: the device check, the documents, or nowhere. */
export function stageTarget(id: string): 'systemCheck' | 'documents' | null {
  if (id === StageId.CONFIG_SYSTEM) return 'systemCheck';
  if (id === StageId.UPLOAD_DOCS) return 'documents';
  return null;
}
