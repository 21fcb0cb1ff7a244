<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="pt_PT">
<context>
    <name>QObject</name>
    <message>
        <source>Unable to start the software, make sure you have permissions to create/write files (0x%1).</source>
        <translation>Não foi possível iniciar o programa, verifique se tem permissão para criar/escrever ficheiros (0x%1).</translation>
    </message>
    <message>
        <source>Unable to start the software, missing configuration file (0x%1).
%2</source>
        <translation>Não foi possível iniciar o programa, ficheiro de configuração em falta (0x%1).
%2</translation>
    </message>
    <message>
        <source>Unable to start the software, missing vendor information (0x%1).
%2</source>
        <translation>Não foi possível iniciar o programa, informações do fornecedor em falta (0x%1).
%2</translation>
    </message>
    <message>
        <source>Unable to start the software, missing theme folder (0x%1).
%2</source>
        <translation>Não foi possível iniciar o programa, pasta do tema em falta (0x%1).
%2</translation>
    </message>
    <message>
        <source>Failed to load software. %1</source>
        <translation>Falha ao carregar o programa. %1</translation>
    </message>
    <message>
        <source>Unable to start the software. Missing component (0x%1).
%2</source>
        <translation>Não foi possível iniciar o programa. Componente em falta (0x%1).
%2</translation>
    </message>
</context>
<context>
    <name>QApplication</name>
    <message>
        <source>%1 and %2 not found.</source>
        <translation>%1 e %2 não encontrados.</translation>
    </message>
</context>
<context>
    <name>Zedka_Application</name>
    <message>
        <source>Error</source>
        <translation>Erro</translation>
    </message>
    <message>
        <source>What do you want to do? &lt;br&gt;</source>
        <translation>O que pretende fazer? &lt;br&gt;</translation>
    </message>
    <message>
        <source>Restart</source>
        <translation>Reiniciar</translation>
    </message>
    <message>
        <source>Exit</source>
        <translation>Sair</translation>
    </message>
</context>
<context>
    <name>QLineEdit</name>
    <message>
        <source>&amp;Copy</source>
        <translation>&amp;Copiar</translation>
    </message>
    <message>
        <source>&amp;Undo</source>
        <translation>&amp;Anular</translation>
    </message>
    <message>
        <source>&amp;Redo</source>
        <translation>&amp;Refazer</translation>
    </message>
    <message>
        <source>Cu&amp;t</source>
        <translation>Cor&amp;tar</translation>
    </message>
    <message>
        <source>Delete</source>
        <translation>Eliminar</translation>
    </message>
    <message>
        <source>&amp;Paste</source>
        <translation>C&amp;olar</translation>
    </message>
    <message>
        <source>Select All</source>
        <translation>Selecionar tudo</translation>
    </message>
    <message>
        <source>Copy Link Location</source>
        <translation>Copiar localização da ligação</translation>
    </message>
</context>
</TS>
