// Page entry: fonts, style sheet and the application.
import '@fontsource/manrope/latin-300.css';
import '@fontsource/manrope/latin-400.css';
import '@fontsource/manrope/latin-500.css';
import '@fontsource/manrope/latin-600.css';
import '@fontsource/jetbrains-mono/latin-400.css';
import '@fontsource/jetbrains-mono/latin-500.css';
import './styles.css';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';

const mount = document.getElementById('root');
if (!mount) throw new Error('Could not find root element to mount to');
createRoot(mount).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
