<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="pt_BR">
<context>
    <name>QObject</name>
    <message>
        <source>Unable to start the software, make sure you have permissions to create/write files (0x%1).</source>
        <translation>Não foi possível iniciar o software, verifique se você tem permissão para criar/gravar arquivos (0x%1).</translation>
    </message>
    <message>
        <source>Unable to start the software, missing configuration file (0x%1).
%2</source>
        <translation>Não foi possível iniciar o software, arquivo de configuração ausente (0x%1).
%2</translation>
    </message>
    <message>
        <source>Unable to start the software, missing vendor information (0x%1).
%2</source>
        <translation>Não foi possível iniciar o software, informações do fornecedor ausentes (0x%1).
%2</translation>
    </message>
    <message>
        <source>Unable to start the software, missing theme folder (0x%1).
%2</source>
        <translation>Não foi possível iniciar o software, pasta de tema ausente (0x%1).
%2</translation>
    </message>
    <message>
        <source>Failed to load software. %1</source>
        <translation>Falha ao carregar o software. %1</translation>
    </message>
    <message>
        <source>Unable to start the software. Missing component (0x%1).
%2</source>
        <translation>Não foi possível iniciar o software. Componente ausente (0x%1).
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
        <translation>O que você deseja fazer? &lt;br&gt;</translation>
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
        <translation>&amp;Desfazer</translation>
    </message>
    <message>
        <source>&amp;Redo</source>
        <translation>&amp;Refazer</translation>
    </message>
    <message>
        <source>Cu&amp;t</source>
        <translation>Recor&amp;tar</translation>
    </message>
    <message>
        <source>Delete</source>
        <translation>Excluir</translation>
    </message>
    <message>
        <source>&amp;Paste</source>
        <translation>&amp;Colar</translation>
    </message>
    <message>
        <source>Select All</source>
        <translation>Selecionar tudo</translation>
    </message>
    <message>
        <source>Copy Link Location</source>
        <translation>Copiar endereço do link</translation>
    </message>
</context>
</TS>
