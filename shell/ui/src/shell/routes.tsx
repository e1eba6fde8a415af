// The route table: every screen and where it is reached.
import type { ReactNode } from 'react';
import { Navigate, Route, Routes, useParams, type Location } from 'react-router';
import { Dashboard } from '../screens/Dashboard';
import { NotFound } from '../screens/NotFound';
import { Placeholder } from '../screens/Placeholder';
import { AdminRouteGuard } from './AdminRouteGuard';
import { ProjectLayout } from './ProjectLayout';

function DevelopmentRedirect() {
  const { slug } = useParams();
  return <Navigate to={`/projects/${slug ?? ''}/scripts`} replace />;
}

const p = (title: string, purpose: string, inProject = false): ReactNode => <Placeholder title={title} purpose={purpose} inProject={inProject} />;

export function AppRoutes({ location }: { location?: Location }) {
  return (
    <Routes location={location}>
      <Route index element={<Dashboard />} />
      <Route path="projects" element={p('Projects', 'The list of your app projects, with search, creation, import and export of projects.')} />
      <Route path="projects/:slug" element={<ProjectLayout />}>
        <Route path="overview" element={p('Overview', 'Health, versions, recent deploys and quick actions of this project.', true)} />
        <Route path="info" element={p('Project Info', 'The project record: folders, domains, ports, server and deploy settings.', true)} />
        <Route path="development" element={<DevelopmentRedirect />} />
        <Route path="scripts" element={p('Scripts', 'Scripts and tasks of this project, run locally or on its server.', true)} />
        <Route path="tasks" element={p('Tasks', 'Scripts and tasks of this project, run locally or on its server.', true)} />
        <Route path="deploy" element={p('Deploy', 'Deploy this project to its server, follow the run, and manage history, rollbacks and triggers.', true)} />
        <Route path="terminal" element={p('Terminal', 'A terminal for this project, locally or on its server, with saved commands.', true)} />
        <Route path="expenses" element={p('Expenses', 'Running costs and tracked hours of this project.', true)} />
        <Route path="backups" element={p('Backups', 'Local backups of this project folder, with notes.', true)} />
        <Route path="docs" element={p('Docs', 'The Markdown documents in the project folder, with an editor and preview.', true)} />
        <Route path="release-notes" element={p('Release Notes', 'Release notes of this project, and whether they are public.', true)} />
      </Route>
      <Route path="services" element={p('Services', 'The catalogue of services your projects use, kept in your Library.')} />
      <Route path="notepad" element={p('Notepad', 'Notes in folders, with attachments and promotion to the Knowledge Base.')} />
      <Route path="knowledge" element={p('Knowledge Base', 'Troubleshooting and deployment knowledge, from VEK and the factory entries.')} />
      <Route path="knowledge/:entryId" element={p('Knowledge Base', 'Troubleshooting and deployment knowledge, from VEK and the factory entries.')} />
      <Route path="chunks" element={p('Chunks', 'Reusable implementation snippets that agents and projects can build on.')} />
      <Route path="commands" element={p('Commands', 'Saved terminal commands, with pins.')} />
      <Route path="library" element={p('Olvanor Library', 'Your Library folder on disk: categories, export and import of archives.')} />
      <Route path="accounts" element={p('Accounts', 'The accounts and subscriptions you pay for, with monthly costs.')} />
      <Route path="services-compare" element={p('Service Compare', 'A side-by-side comparison of services.')} />
      <Route path="servers" element={p('Servers', 'Your saved server connections, their health and inspection.')} />
      <Route path="servers/:serverId" element={p('Server', 'One server: status, services, diagnostics and reconcile runs.')} />
      <Route path="servers/:serverId/inspect" element={p('Server', 'One server: status, services, diagnostics and reconcile runs.')} />
      <Route path="plugins" element={p('Plugins', 'Script plugins: install, run and export.')} />
      <Route path="plugins/:pluginId" element={p('Plugin', 'One script plugin with its inputs and runs.')} />
      <Route path="server-install" element={p('Install Server', 'Install, update, verify, repair and roll back the self-hosted server edition on your servers.')} />
      <Route path="zom-sync" element={p('ZOM Sync', 'Compare and sync the framework core of your projects with the reference copy.')} />
      <Route
        path="settings/users"
        element={<AdminRouteGuard>{p('Users', 'Accounts of this instance: create, approve, edit and remove users.')}</AdminRouteGuard>}
      />
      <Route path="settings/built-in-agents" element={p('Built-in Agents', 'The agents that ship with Tessaryn and what each may do.')} />
      <Route path="settings/agent-roles/using-with-ides" element={p('Agent roles with IDEs', 'How Cursor, Claude Code and Codex use agent roles through MCP.')} />
      <Route path="settings/agent-roles" element={p('Agent roles', 'Roles that decide which tools an agent may use and what needs confirmation.')} />
      <Route path="settings" element={p('Settings', 'Backend address, theme, agents, servers, notifications and system maintenance.')} />
      <Route path="instructions/git-setup" element={p('Git Setup Guide', 'How to connect a project folder to Git for deploys and sharing.')} />
      <Route path="instructions/plugin-development" element={p('Plugin Development Guide', 'How to write a script plugin.')} />
      <Route path="instructions/vek" element={p('VEK Guide', 'What VEK is, how it runs locally and how to fix it when it is offline.')} />
      <Route path="instructions/agent-roles" element={p('Agent Roles Guide', 'How agent roles and confirmations work.')} />
      <Route path="release-notes" element={p('Release notes', 'What changed in each version of Tessaryn.')} />
      <Route path="*" element={<NotFound />} />
    </Routes>
  );
}
