// Placeholder page until the real interface is built: shows that the page is
// served from the embedded table and that the bridge answers.
const root = document.getElementById("root");
const title = document.createElement("h1");
title.textContent = "Tonvexa Suite";
const status = document.createElement("p");
status.id = "status";
status.textContent = "The user interface is not built into this program yet.";
const logo = document.createElement("img");
logo.src = "/logo/144.png";
logo.alt = "";
logo.width = 72;
root.append(logo, title, status);
