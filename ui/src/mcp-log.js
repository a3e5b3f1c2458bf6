// The MCP Log window (component `mcpLogWindow` on the body).
import Alpine from 'alpinejs';
import './theme.js';
import './index.js';
import './mcp-activity.js';
import { setupDocWindow } from './doc-window.js';

setupDocWindow();
Alpine.data('mcpLogWindow', () => ({}));
Alpine.start();
