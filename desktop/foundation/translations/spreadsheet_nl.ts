<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="nl_NL">
<context>
    <name>QObject</name>
    <message>
        <source>Unable to start the software, make sure you have permissions to create/write files (0x%1).</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Unable to start the software, missing configuration file (0x%1).
%2</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Unable to start the software, missing vendor information (0x%1).
%2</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Unable to start the software, missing theme folder (0x%1).
%2</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Failed to load software. %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Unable to start the software. Missing component (0x%1).
%2</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>QApplication</name>
    <message>
        <source>%1 and %2 not found.</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>Zedka_Application</name>
    <message>
        <source>Error</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>What do you want to do? &lt;br&gt;</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Restart</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Exit</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>QLineEdit</name>
    <message>
        <source>&amp;Copy</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>&amp;Undo</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>&amp;Redo</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cu&amp;t</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Delete</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>&amp;Paste</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Select All</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Copy Link Location</source>
        <translation type="unfinished"></translation>
    </message>
</context>
</TS>
