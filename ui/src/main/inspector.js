// Region "inspector" of the main window: the inspector beside the stage: the settings controls.
export default function inspectorRegion() {
  return {};
}
