// Entry of the page: mounts the root view into #app.

import './styles/index.css';
import { render } from 'preact';
import { Root } from './shell/Root.tsx';
import { Page } from './state/page.ts';

const app = document.getElementById('app');
if (app) render(<Root page={new Page()} />, app);
