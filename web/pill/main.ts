// The pill window's page: always the dark palette, mounted into #pill.
import { mount } from 'svelte';
import '../shared/tokens.css';
import Pill from './Pill.svelte';

document.documentElement.setAttribute('data-theme', 'dark');
const target = document.getElementById('pill');
if (target) mount(Pill, { target });
