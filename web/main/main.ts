// The main window's page, mounted into #app.
import { mount } from 'svelte';
import '../shared/tokens.css';
import Root from './Root.svelte';

const target = document.getElementById('app');
if (target) mount(Root, { target });
