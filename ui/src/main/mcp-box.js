// Region "mcp-box" of the main window: the MCP box in the status bar and its pop-over.
export default function mcpBoxRegion() {
  return {};
}
