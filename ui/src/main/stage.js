// Region "stage" of the main window: the stage: the preview, the comparison and zoom.
export default function stageRegion() {
  return {};
}
