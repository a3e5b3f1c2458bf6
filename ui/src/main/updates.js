// Region "updates" of the main window: the update checks, the update dialog and the status bar's update area.
export default function updatesRegion() {
  return {};
}
