import { mount } from 'svelte';
import App from './App.svelte';
import './styles.css';
import { installCodeCopy } from './lib/clipboard';

installCodeCopy();

mount(App, { target: document.getElementById('app')! });
