// The plugin development guide, one Markdown document: how this build finds, runs and installs plugins.
export const PLUGIN_GUIDE = `# Writing a Tessaryn plugin

A plugin is a small program that Tessaryn runs for you from the Plugins page: a form built from its manifest, a run, and the output and any files it produced.

## How plugins work

A plugin is a folder with a \`plugin.json\` manifest and a script. Tessaryn looks for plugin folders in two places and merges them:

- \`plugins/\` at Tessaryn's source root
- \`~/.tessaryn/plugins/\` — where installing a plugin copies it

When \`TESSARYN_PLUGINS_DIR\` is set, that one folder replaces both.

\`\`\`
my-plugin/
  plugin.json    required
  run.sh         required (the script the manifest names)
  README.md      optional, shown as the instructions
  icon.png       optional, shown on the card
\`\`\`

## plugin.json reference

- \`id\` (required): the plugin's id; also the name of its folder when installed.
- \`name\` (required): the name on the card.
- \`description\` (required): one line under the name.
- \`version\`, \`author\`: shown on the plugin's page.
- \`category\`: \`image\`, \`devops\`, \`code\`, \`data\`, \`security\` and \`general\` have filter tabs.
- \`script\` (required): the script's path, relative to the plugin folder.
- \`runtime\`: \`bash\`, \`sh\`, \`python\` / \`python3\` or \`node\`; \`bash\` when absent or not recognised.
- \`timeout\`: seconds before the run is stopped; default 60.
- \`context\`: \`true\` to run with the active project (see below).
- \`dependencies\`: a list of programs the plugin needs; informational.
- \`readme\`: the instructions file; else \`README.md\`, \`README.txt\`, \`readme.md\`, \`readme.txt\` or \`INSTRUCTIONS.md\` is looked for.
- \`icon\`: the icon file; else \`icon.png\`, \`icon.jpg\`, \`icon.jpeg\`, \`icon.webp\` or \`icon.svg\` is looked for.
- \`inputs\`: the fields of the run form.

Every input has \`id\`, \`type\` and \`label\`, and may set \`required\`. The input types:

- \`text\` and \`textarea\`, with an optional \`default\`
- \`number\`, with \`default\`, \`min\` and \`max\`
- \`select\`, with \`options\` (each \`value\` and \`label\`) and \`default\`
- \`toggle\`, read by the script as "True" or "False" (capitalised)
- \`folder\`, an absolute path
- \`files\`, with \`accept\`: comma-separated extensions such as ".txt,.md"

## Execution model

- Every input except \`files\` reaches the script as the environment variable \`PLUGIN_INPUT_<ID>\`, the id in upper case: an input "depth" becomes \`$PLUGIN_INPUT_DEPTH\`.
- The paths of uploaded files are the script's positional arguments.
- With \`context\` true and an active project, the script runs in the project folder with \`TESSARYN_PROJECT_DIR\`, \`TESSARYN_PROJECT_NAME\`, \`TESSARYN_DOMAIN\`, \`TESSARYN_SERVER_HOST\`, \`TESSARYN_SERVER_USER\` and \`TESSARYN_ZOM_PORT\` set. Otherwise it runs in its own folder.
- New files that a run with a \`files\` input writes into its upload folder are offered as downloads.
- Standard output and error output are shown as they are; a non-zero exit code marks a problem without failing the run.
- "/opt/homebrew/bin", "/opt/homebrew/sbin" and "/usr/local/bin" are put in front of \`PATH\` when they are not in it already.

## Example: a complete minimal plugin

\`plugin.json\`:

\`\`\`
{
  "id": "word-count",
  "name": "Word Count",
  "description": "Counts the words and lines of text files.",
  "version": "1.0.0",
  "category": "general",
  "runtime": "bash",
  "script": "count.sh",
  "timeout": 30,
  "inputs": [
    { "id": "files", "type": "files", "label": "Files", "accept": ".txt,.md", "required": true },
    { "id": "verbose", "type": "toggle", "label": "Show each file" }
  ]
}
\`\`\`

\`count.sh\`:

\`\`\`
#!/usr/bin/env bash
set -euo pipefail
words=0
lines=0
for f in "$@"; do
  w=$(wc -w < "$f")
  l=$(wc -l < "$f")
  words=$((words + w))
  lines=$((lines + l))
  if [ "\${PLUGIN_INPUT_VERBOSE:-False}" = "True" ]; then
    echo "$(basename "$f"): $w words, $l lines"
  fi
done
echo "Total: $words words, $lines lines"
\`\`\`

## Installing & sharing a plugin

- Drop a ".zip" or ".tar.gz" archive on the Plugins page, or choose one with the picker.
- The archive needs a \`plugin.json\` at any depth; that folder is copied to "~/.tessaryn/plugins/<id>/" and its ".sh" files are made executable.
- To share a plugin, zip its folder. "Export .zip" on a plugin's page downloads a working archive.
- The bin icon on a card removes the plugin's folder.
- Plugins run as programs on the machine where the backend runs: install only packages you trust.

## Reference: plugins shipped with Tessaryn

These come in \`plugins/\` beside the product and show on the Plugins page from the first start:

| Plugin | Category | What it does |
|---|---|---|
| **Disk Usage** | \`devops\` | The folders that take the most space under a folder you choose, and how full its disk is. |
| **Dependency Audit** | \`security\` | Audits the active project's dependencies (\`context\` true): lock files present and in step, unpinned or unchecked sources, and the advisories of \`npm audit\` and \`pip-audit\` when they can be reached. A finding or an audit that could not run ends with a non-zero exit code. |
| **File Stats** | \`general\` | Files of a folder by type, with their sizes, the lines of text and the largest files. |
| **Image Resize** | \`image\` | Resizes the images you drop in; declares and checks the \`imagemagick\` dependency and says how to install it when it is missing. |
| **Mirror Image** | \`image\` | Mirrors the images you drop in left to right or top to bottom (ImageMagick as well). |

Their folders are complete examples: open one to see a manifest, a script and how inputs arrive.
`;
